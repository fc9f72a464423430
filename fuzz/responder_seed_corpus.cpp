// Writes the seed corpus of fuzz-responder-core: the packets a link carries for the
// services the fuzzer registers, each behind a selector byte and a time step (see
// bonjour_responder.cpp). Run once by hand when the formats change:
//   responder-seed-corpus fuzz/corpus/fuzz-responder-core
#include <string>

#include "bonjour/dns_message.hpp"
#include "seed_files.hpp"

using namespace sorvala::bonjour::dns;
using sv::fuzz::save_seed;

namespace {

Name name(const std::string& text) { return *name_from_text(text); }

Record record(const std::string& owner, std::uint16_t type, std::uint32_t ttl, RData data) {
    Record r;
    r.name = name(owner);
    r.type = type;
    r.klass = CLASS_IN;
    r.cache_flush = type != TYPE_PTR;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

void seed(const char* dir, const std::string& file, std::uint8_t selector, std::uint8_t step, const Message& m) {
    std::vector<std::uint8_t> input{selector, step};
    const auto bytes = encode_message(m);
    if (!bytes) return;
    input.insert(input.end(), bytes->begin(), bytes->end());
    save_seed(dir, file, input);
}

Message query(const std::string& owner, std::uint16_t type, bool unicast_response, std::uint16_t id = 0) {
    Message m;
    m.id = id;
    m.questions.push_back({name(owner), type, CLASS_IN, unicast_response});
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = sv::fuzz::seed_folder(argc, argv);
    if (dir == nullptr) return 2;
    const std::string instance = "Test PC._tolen._udp.local.";

    // Selector: source % 8, interface / 8 % 3, to the group / 32 % 2 (see the fuzzer).
    constexpr std::uint8_t on_link = 0, legacy_on_link = 1, off_link = 2, legacy_off_link = 3, group = 32;

    seed(dir, "ptr-query", on_link | group, 250, query("_tolen._udp.local.", TYPE_PTR, false));
    seed(dir, "srv-query-qu", on_link | group, 250, query(instance, TYPE_SRV, true));
    seed(dir, "any-host-legacy", legacy_on_link | group, 250, query("test-pc.local.", TYPE_ANY, false, 0x1234));
    seed(dir, "legacy-off-link", legacy_off_link, 250, query(instance, TYPE_TXT, false, 0x4321));
    seed(dir, "services-enumeration", on_link | group, 250, query("_services._dns-sd._udp.local.", TYPE_PTR, false));

    Message known = query("_tolen._udp.local.", TYPE_PTR, false);
    known.answers.push_back(record("_tolen._udp.local.", TYPE_PTR, 4500, PtrData{name(instance)}));
    seed(dir, "known-answer", on_link | group, 250, known);

    // A rival's probe for the name, and its claims as responses: to the group, sent
    // straight from the link, and from beyond a router.
    Message probe = query(instance, TYPE_ANY, true);
    probe.authorities.push_back(record(instance, TYPE_SRV, 120, SrvData{0, 0, 9000, name("rival.local.")}));
    seed(dir, "rival-probe", on_link | group, 100, probe);
    Message claim;
    claim.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    claim.answers.push_back(record(instance, TYPE_SRV, 120, SrvData{0, 0, 7000, name("rival.local.")}));
    claim.answers.push_back(record("test-pc.local.", TYPE_A, 120, AData{{10, 0, 0, 99}}));
    seed(dir, "claim-group", on_link | group, 10, claim);
    seed(dir, "claim-unicast-on-link", on_link, 10, claim);
    seed(dir, "claim-unicast-off-link", off_link, 10, claim);
    Message renamed = claim;
    renamed.answers[0].name = name("Test PC (2)._tolen._udp.local.");
    renamed.answers[1].name = name("test-pc-2.local.");
    seed(dir, "claim-renamed", on_link | group, 10, renamed);
    Message goodbye = claim;
    for (auto& r : goodbye.answers) r.ttl = 0;
    seed(dir, "claim-goodbye", on_link | group, 10, goodbye);

    std::printf("%d files written\n", sv::fuzz::seeds_written);
    return sv::fuzz::seeds_written > 0 ? 0 : 1;
}
