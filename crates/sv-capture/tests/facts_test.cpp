// The network facts over fixtures of the adapter listing and the machine's registry.
#include <gtest/gtest.h>

#include "sv-capture/facts.hpp"
#include "sv-platform/machine_registry_sim.hpp"
#include "sv-platform/net_adapters_sim.hpp"

namespace sv::capture {
namespace {

namespace adapters_sim = platform::net_adapters_sim;
namespace registry_sim = platform::machine_registry_sim;
using Mac = proto::MacAddress;

// Checks how a machine's adapters turn into network facts: which ones count as physical, which MAC
// addresses are kept for waking it and in what order, and whether Wake-on-LAN is on. The first
// tests hand built adapters straight to the rules. The fixture tests instead load simulated
// adapters and registry keys and run the path from the listing, through a registry lookup by
// adapter name, to the finished facts. The simulations hold state between calls, so the fixture
// resets them before and after each test.
const std::u16string CLASS_KEY = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

// The defaults describe a wired adapter that is up, so a case spells out just the property it is
// about.
WakeOnLanAdapter adapter(std::vector<std::uint8_t> mac, std::string description, std::uint32_t if_type = 6,
                         bool up = true, WakeOnLanState wol = WakeOnLanState::Unknown) {
    return WakeOnLanAdapter{std::move(mac), std::move(description), if_type, up, wol};
}

TEST(AdapterIsPhysical, Rules) {
    // The first octet is 0x00, so neither the group bit (0x01) nor the locally administered bit
    // (0x02) is set, and the MAC itself never rules an adapter out.
    const std::vector<std::uint8_t> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // One property changes at a time from the accepted first row. Interface types 6 and 71 pass.
    // The MAC rows fail in turn for a locally administered address (0x02), a multicast one (0x01),
    // all zeros, eight bytes instead of six, and no bytes.
    const struct {
        WakeOnLanAdapter a;
        bool physical;
    } cases[] = {
        {adapter(mac, "Intel(R) Ethernet Connection"), true},
        {adapter(mac, "Hyper-V Virtual Ethernet Adapter"), false},
        {adapter(mac, "TAP-Windows Adapter V9"), false},
        {adapter(mac, "WireGuard Tunnel"), false},
        {adapter(mac, "Bluetooth Device (Personal Area Network)"), false},
        {adapter(mac, "ZeroTier One Virtual Port"), false},
        {adapter(mac, "Intel(R) Wi-Fi 6 AX201", 71), true},
        {adapter(mac, "Intel(R) Ethernet Connection", 131), false},  // tunnel
        {adapter(mac, "Intel(R) Ethernet Connection", 24), false},   // loopback
        {adapter(mac, "Intel(R) Ethernet Connection", 23), false},   // PPP
        {adapter({0x02, 0x53, 0x56, 0x00, 0x00, 0x01}, "Intel(R) Ethernet Connection"), false},
        {adapter({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, "Intel(R) Ethernet Connection"), false},
        {adapter({0, 0, 0, 0, 0, 0}, "Intel(R) Ethernet Connection"), false},
        {adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, "Intel(R) Ethernet Connection"), false},
        {adapter({}, "Intel(R) Ethernet Connection"), false},
        {adapter(mac, "Intel(R) Ethernet Connection", 6, false, WakeOnLanState::Off), true},  // state plays no part
    };
    for (const auto& c : cases)
        EXPECT_EQ(adapter_is_physical(c.a), c.physical) << c.a.description << " " << c.a.if_type;
}

TEST(WakeMacs, OrderDistinctAndFour) {
    const std::vector<WakeOnLanAdapter> listed{
        adapter({0x00, 0, 0, 0, 0, 0x01}, "Wi-Fi", 71, true),
        adapter({0x00, 0, 0, 0, 0, 0x02}, "Ethernet", 6, false),
        adapter({0x00, 0, 0, 0, 0, 0x03}, "Ethernet", 6, true),
    };
    // Being up outranks being wired: 3 is up and wired, 1 is up on Wi-Fi, and 2 is wired but down,
    // so it comes last although it was listed before 3.
    EXPECT_EQ(wake_macs(listed), (std::vector<Mac>{{0, 0, 0, 0, 0, 3}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 2}}));

    std::vector<WakeOnLanAdapter> many;
    // The counter is a std::uint8_t because an int variable inside the braced byte list would be a
    // narrowing error.
    for (std::uint8_t i = 1; i <= 6; ++i) many.push_back(adapter({0x00, 0, 0, 0, 0, i}, "Ethernet"));
    // Lands right behind the first adapter and repeats its MAC. With the next insert the list
    // reads 9, 1, 1, 2, 3, 4, 5, 6, and the expected 1 to 4 show that neither the duplicate nor
    // the non-physical entry uses up one of the four places.
    many.insert(many.begin() + 1, adapter({0x00, 0, 0, 0, 0, 1}, "Ethernet (same card)"));
    many.insert(many.begin(), adapter({0x02, 0, 0, 0, 0, 9}, "Ethernet"));  // not physical
    EXPECT_EQ(wake_macs(many),
              (std::vector<Mac>{{0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 3}, {0, 0, 0, 0, 0, 4}}));
}

TEST(NetworkFactsOf, WakeOnLanFlagLooksAtEveryPhysicalAdapter) {
    std::vector<WakeOnLanAdapter> list{
        adapter({0x00, 0, 0, 0, 0, 1}, "Hyper-V Virtual Ethernet", 6, true, WakeOnLanState::On)};
    // The one adapter with Wake-on-LAN on is virtual, so it must not raise the flag.
    EXPECT_FALSE(network_facts_of(list).wake_on_lan_on);
    // Four physical adapters that are up fill the four MAC places, all with Wake-on-LAN off.
    for (std::uint8_t i = 2; i <= 5; ++i)
        list.push_back(adapter({0x00, 0, 0, 0, 0, i}, "Ethernet", 6, true, WakeOnLanState::Off));
    list.push_back(adapter({0x00, 0, 0, 0, 0, 6}, "Ethernet", 6, false, WakeOnLanState::On));  // fifth in adapter order
    const NetworkFacts facts = network_facts_of(list);
    EXPECT_TRUE(facts.wake_on_lan_on);
    // The adapter that is down sorts behind the four that are up, so its MAC is cut, yet its state
    // still set the flag. The flag must therefore be worked out before or apart from the cut to
    // four.
    EXPECT_EQ(facts.wake_macs.size(), 4u);
    EXPECT_EQ(network_facts_of({}), NetworkFacts{});
}

TEST(WakeOnLanValues, Table) {
    // The text decides first, with surrounding spaces ignored and the whole value compared, so
    // "10" is not taken for "1". The number can then turn On into Off: 0x18 leaves " 1 " On, while
    // 0x118, which adds bit 0x100, makes it Off. A number without text gives Unknown.
    const struct {
        std::optional<std::string> magic;
        std::optional<std::uint32_t> pnp;
        WakeOnLanState state;
    } cases[] = {
        {std::nullopt, 0, WakeOnLanState::Unknown},
        {"1", std::nullopt, WakeOnLanState::On},
        {"1", 0x18, WakeOnLanState::On},
        {" 1 ", 0x118, WakeOnLanState::Off},
        {" 1 ", 0x18, WakeOnLanState::On},
        {"0", std::nullopt, WakeOnLanState::Off},
        {"0", 0x118, WakeOnLanState::Off},
        {"10", std::nullopt, WakeOnLanState::Unknown},
        {"2", std::nullopt, WakeOnLanState::Unknown},
        {"", std::nullopt, WakeOnLanState::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wake_on_lan_from_values(c.magic, c.pnp), c.state) << c.magic.value_or("(none)");
}

// Gives each test empty simulations and checks afterwards that the code under test closed every
// registry key it opened.
class FactsOverFixtures : public testing::Test {
protected:
    void SetUp() override {
        adapters_sim::reset();
        registry_sim::reset();
    }
    void TearDown() override {
        // Read before the resets, so the count is what the test itself left behind, including on
        // the lookups that stop early.
        EXPECT_EQ(registry_sim::open_keys(), 0);
        adapters_sim::reset();
        registry_sim::reset();
    }
    // Status 1 stands for an adapter that is up; a test passes 2 to get one that is reported as
    // not up.
    static platform::AdapterAddresses listed(std::string name, std::u16string description,
                                             std::vector<std::uint8_t> mac, std::uint32_t if_type = 6,
                                             std::uint32_t status = 1) {
        return platform::AdapterAddresses{std::move(name), std::move(description), std::move(mac), if_type, status};
    }
    // Builds a numbered subkey of the class key whose NetCfgInstanceId is the given id, which is
    // what the lookup matches an adapter name against.
    static registry_sim::Key card(const char16_t* index, std::u16string guid, std::vector<registry_sim::Value> extra) {
        registry_sim::Key k{CLASS_KEY + u"\\" + index, {registry_sim::sz(u"NetCfgInstanceId", std::move(guid))}};
        k.values.insert(k.values.end(), extra.begin(), extra.end());
        return k;
    }
};

TEST_F(FactsOverFixtures, RegistryLookupByInstanceId) {
    // Subkey order matters here: 0002 and 0006 hold the same id in different case with opposite
    // values, so the answer for {BBBB} shows which of them was used.
    registry_sim::set_keys({
        {CLASS_KEY, {}},
        {CLASS_KEY + u"\\Properties", {}},  // no instance id: skipped
        card(u"0001", u"{AAAA}",
             {registry_sim::sz(u"*WakeOnMagicPacket", u" 1 "), registry_sim::dword(u"PnPCapabilities", 0x118)}),
        card(u"0002", u"{bbbb}", {registry_sim::sz(u"*WakeOnMagicPacket", u"1")}),
        card(u"0003", u"{CCCC}",
             {registry_sim::sz(u"*WakeOnMagicPacket", u"1"), registry_sim::dword(u"PnPCapabilities", 0x18)}),
        card(u"0004", u"{DDDD}", {registry_sim::sz(u"*WakeOnMagicPacket", u"2")}),
        card(u"0005", u"{EEEE}", {registry_sim::dword(u"*WakeOnMagicPacket", 1)}),  // wrong type: unreadable
        card(u"0006", u"{BBBB}", {registry_sim::sz(u"*WakeOnMagicPacket", u"0")}),  // a later match does not decide
    });
    EXPECT_EQ(read_wake_on_lan("{AAAA}"), WakeOnLanState::Off);
    EXPECT_EQ(read_wake_on_lan("{BBBB}"), WakeOnLanState::On);  // case-blind, first match decides
    EXPECT_EQ(read_wake_on_lan("{cccc}"), WakeOnLanState::On);
    EXPECT_EQ(read_wake_on_lan("{DDDD}"), WakeOnLanState::Unknown);
    EXPECT_EQ(read_wake_on_lan("{EEEE}"), WakeOnLanState::Unknown);
    EXPECT_EQ(read_wake_on_lan("{FFFF}"), WakeOnLanState::Unknown);
    EXPECT_EQ(read_wake_on_lan(""), WakeOnLanState::Unknown);
    registry_sim::set_keys({});
    EXPECT_EQ(read_wake_on_lan("{AAAA}"), WakeOnLanState::Unknown);  // no class key
}

TEST_F(FactsOverFixtures, ASubkeyNameTooLongForTheBufferEndsTheSearch) {
    registry_sim::set_keys({
        {CLASS_KEY, {}},
        {CLASS_KEY + u"\\" + std::u16string(64, u'x'), {registry_sim::sz(u"NetCfgInstanceId", u"{AAAA}")}},
        card(u"0002", u"{AAAA}", {registry_sim::sz(u"*WakeOnMagicPacket", u"1")}),
    });
    // Subkey 0002 would answer On, so Unknown shows that the lookup did not step over the long
    // name and carry on.
    EXPECT_EQ(read_wake_on_lan("{AAAA}"), WakeOnLanState::Unknown);
}

TEST_F(FactsOverFixtures, CollectsFromTheListingAndTheRegistry) {
    registry_sim::set_keys(
        {{CLASS_KEY, {}}, card(u"0001", u"{AAAA}", {registry_sim::sz(u"*WakeOnMagicPacket", u"1")})});
    // The second adapter has no registry key and status 2, so it should come out as Unknown and
    // not up. The third is virtual: it stays in the listing but is dropped from the facts.
    adapters_sim::set_adapters({
        listed("{AAAA}", u"Intel(R) Ethernet Connection", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),
        listed("{BBBB}", u"Intel(R) Wi-Fi", {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, 71, 2),
        listed("{CCCC}", u"Hyper-V Virtual Ethernet Adapter", {0x00, 0x15, 0x5D, 0x00, 0x00, 0x01}),
    });
    const auto list = list_network_adapters();
    // An ASSERT, because the lines below index into the list and must not run if it is short.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].wake_on_lan, WakeOnLanState::On);
    EXPECT_EQ(list[1].wake_on_lan, WakeOnLanState::Unknown);
    EXPECT_FALSE(list[1].up);
    EXPECT_EQ(list[1].description, "Intel(R) Wi-Fi");
    const NetworkFacts facts = collect_network_facts();
    // The Wi-Fi adapter is kept although it is down, behind the one that is up.
    EXPECT_EQ(facts.wake_macs,
              (std::vector<Mac>{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}}));
    EXPECT_TRUE(facts.wake_on_lan_on);
}

TEST_F(FactsOverFixtures, UnreadableTextsAreEmpty) {
    // The id here is the character U+00FF, while the adapter name below holds the raw byte 0xFF.
    // Widening that name byte by byte would match this key and give On, so the Unknown expected
    // below proves the name is rejected instead.
    registry_sim::set_keys(
        {{CLASS_KEY, {}}, card(u"0001", u"{\xFF}", {registry_sim::sz(u"*WakeOnMagicPacket", u"1")})});
    // 0xD800 is a high surrogate with no low one after it. The second adapter has neither name nor
    // description, which must read as empty text too.
    adapters_sim::set_adapters({
        platform::AdapterAddresses{
            std::string("{\xFF}"), std::u16string(u"Intel\xD800 Ethernet"), {0x00, 1, 2, 3, 4, 5}, 6, 1},
        platform::AdapterAddresses{std::nullopt, std::nullopt, {0x00, 1, 2, 3, 4, 6}, 6, 1},
    });
    const auto list = list_network_adapters();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].description, "");                       // not valid UTF-16
    EXPECT_EQ(list[0].wake_on_lan, WakeOnLanState::Unknown);  // its name is not valid UTF-8
    EXPECT_EQ(list[1].description, "");
    // An empty description names nothing virtual, so the type and MAC decide.
    EXPECT_TRUE(adapter_is_physical(list[0]));
}

TEST_F(FactsOverFixtures, TheBufferOverflowsAtMostTwice) {
    adapters_sim::set_adapters({listed("{AAAA}", u"Ethernet", {0x00, 1, 2, 3, 4, 5})});
    // Three attempts are the limit: two overflows still succeed on the third call, while a third
    // overflow gives an empty list without a fourth call.
    const struct {
        std::uint32_t overflows;
        std::size_t adapters;
        std::uint32_t calls;
    } cases[] = {{0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 0, 3}};
    for (const auto& c : cases) {
        adapters_sim::grow_between_calls(c.overflows);
        // The counter is compared with its value before the call, so rows do not depend on the
        // calls made by earlier ones.
        const auto before = adapters_sim::calls();
        EXPECT_EQ(list_network_adapters().size(), c.adapters) << c.overflows;
        EXPECT_EQ(adapters_sim::calls() - before, c.calls) << c.overflows;
        adapters_sim::grow_between_calls(0);
    }
}

TEST_F(FactsOverFixtures, NoAdaptersOrAFailingListing) {
    EXPECT_EQ(collect_network_facts(), NetworkFacts{});  // ERROR_NO_DATA
    adapters_sim::set_adapters({listed("{AAAA}", u"Ethernet", {0x00, 1, 2, 3, 4, 5})});
    // Set with an adapter present, so the empty facts come from the failure and not from an empty
    // listing.
    adapters_sim::set_failure(8);
    EXPECT_EQ(collect_network_facts(), NetworkFacts{});
}

TEST_F(FactsOverFixtures, AListLargerThanTheFirstBufferTakesASecondCall) {
    std::vector<platform::AdapterAddresses> many;
    // Sixty entries with 40-character descriptions outgrow the first buffer, whereas the single
    // adapter in the overflow test fits in one call.
    for (std::uint8_t i = 0; i < 60; ++i)
        many.push_back(listed("{X}", std::u16string(40, u'a'), {0x00, 1, 2, 3, 4, i}));
    adapters_sim::set_adapters(many);
    const auto before = adapters_sim::calls();
    EXPECT_EQ(list_network_adapters().size(), 60u);
    // The first call finds the buffer too small and the second, with a larger one, returns the
    // full list.
    EXPECT_EQ(adapters_sim::calls() - before, 2u);
}

}  // namespace
}  // namespace sv::capture
