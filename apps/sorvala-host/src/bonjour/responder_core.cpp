/*
 * Decides what a multicast DNS responder says and when, without a socket or clock of its own: the
 * caller passes in packets and the current time and collects datagrams with take_output().
 * run_timers() moves each service from Probing through Announcing to Established, and conflicting
 * records send it back to Probing. Packets enter at handle_packet(): responses are checked for
 * conflicts, queries are answered at once or held in pending_ for a short random time. Probes,
 * announcements and answers are built from the current names and the interface's addresses.
 * Nothing here is locked, so calls must not overlap.
 */
#include "bonjour/responder_core.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace sorvala::bonjour {
namespace {

using dns::Name;
using dns::Record;

// With the first probe at time t, the others follow at t+250 and t+500. If nobody objects, the
// first announcement goes out at t+750 and the second at t+1750, after which the service is
// Established.
constexpr Millis PROBE_INTERVAL = 250;
constexpr Millis ANNOUNCE_INTERVAL = 1000;
constexpr int PROBE_COUNT = 3;
constexpr int ANNOUNCE_COUNT = 2;
constexpr Millis TIE_BREAK_DELAY = 1000;
constexpr unsigned CONFLICT_BURST = 15;
constexpr Millis CONFLICT_WINDOW = 10000;
constexpr Millis CONFLICT_PAUSE = 5000;
constexpr unsigned MAX_RENAME_NUMBER = 9999;
constexpr std::size_t MAX_TXT_BYTES = 1300;

// The DNS-SD name under which browsers ask for service types; a PTR record here points to a type,
// not to an instance.
Name services_enumeration_name() { return Name{{"_services", "_dns-sd", "_udp", "local"}}; }

Name with_prefix(const std::string& first, const Name& rest) {
    Name n;
    n.labels.reserve(rest.labels.size() + 1);
    n.labels.push_back(first);
    n.labels.insert(n.labels.end(), rest.labels.begin(), rest.labels.end());
    return n;
}

// Cuts to at most max_bytes without splitting a UTF-8 character: while the first byte to be
// dropped is a continuation byte (10xxxxxx), the cut moves left. With a limit of 59 and a two-byte
// character at offsets 58 and 59, the cut moves to 58 and the whole character goes.
std::string cut_utf8(const std::string& s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The unique flag becomes the cache-flush bit, which tells caches to replace what they hold under
// this name and type. Shared PTR records must not carry it, or one responder would wipe out the
// entries of others.
Record make_record(Name name, std::uint16_t type, std::uint32_t ttl, bool unique, dns::RData data) {
    Record r;
    r.name = std::move(name);
    r.type = type;
    r.klass = dns::CLASS_IN;
    r.cache_flush = unique;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

bool same_record(const Record& a, const Record& b) {
    return dns::names_equal(a.name, b.name) && dns::same_record_data(a, b);
}

template <typename List>
bool contains_record(const List& list, const Record& r) {
    for (const auto& x : list) {
        if (same_record(x.record, r)) return true;
    }
    return false;
}

// Ordering of RFC 6762 section 8.2: class, then type, then the raw record data.
bool lexicographically_less(const Record& a, const Record& b) {
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a.type != b.type) return a.type < b.type;
    return dns::rdata_wire(a) < dns::rdata_wire(b);
}

// -1, 0 or 1 as `ours` sorts before, equal to or after `theirs`.
int compare_record_sets(std::vector<Record> ours, std::vector<Record> theirs) {
    std::sort(ours.begin(), ours.end(), lexicographically_less);
    std::sort(theirs.begin(), theirs.end(), lexicographically_less);
    const std::size_t n = std::min(ours.size(), theirs.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (lexicographically_less(ours[i], theirs[i])) return -1;
        if (lexicographically_less(theirs[i], ours[i])) return 1;
    }
    if (ours.size() == theirs.size()) return 0;
    return ours.size() < theirs.size() ? -1 : 1;
}

bool question_matches_class(const dns::Question& q) { return q.klass == dns::CLASS_IN || q.klass == dns::CLASS_ANY; }

// Compares the leading bits byte by byte. For 20 bits the masks are 0xFF, 0xFF and 0xF0, and then
// bits reaches 0 and the loop ends. With 0 bits nothing is compared and the result is true.
bool in_prefix(const std::array<std::uint8_t, 16>& net, const std::array<std::uint8_t, 16>& address, unsigned bits) {
    for (std::size_t i = 0; bits > 0 && i<net.size(); ++i, bits = bits> 8 ? bits - 8 : 0) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((net[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

}  // namespace

// Shortens the base, not the suffix, so that the result still fits a DNS label. " (2)" takes 4 of
// the 63 bytes and leaves 59 for the base.
std::string renamed_instance(const std::string& base, unsigned n) {
    const std::string suffix = fmt::format(" ({})", n);
    return cut_utf8(base, dns::MAX_LABEL_LENGTH - suffix.size()) + suffix;
}

// Like renamed_instance(), but with "-2" style suffixes. Trailing hyphens are removed after the
// cut, so "box-" becomes "box-2" and not "box--2".
std::string renamed_host_label(const std::string& base, unsigned n) {
    const std::string suffix = fmt::format("-{}", n);
    std::string head = base.substr(0, std::min(base.size(), dns::MAX_LABEL_LENGTH - suffix.size()));
    while (!head.empty() && head.back() == '-') head.pop_back();
    return head + suffix;
}

// Without a random source from the caller, the core seeds its own engine. It sits behind a
// shared_ptr because a std::function must be copyable, and copies then draw from the same
// sequence.
ResponderCore::ResponderCore(Random random, Log log) : random_(std::move(random)), log_(std::move(log)) {
    if (!random_) {
        auto engine = std::make_shared<std::mt19937>(std::random_device{}());
        random_ = [engine] { return static_cast<std::uint32_t>((*engine)()); };
    }
}

dns::Name ResponderCore::instance_name(const Service& s) const { return with_prefix(s.instance, s.spec.service_type); }

dns::Name ResponderCore::host_name(const Service& s) const { return Name{{s.host_label, "local"}}; }

const NetInterface* ResponderCore::find_interface(std::uint32_t index) const {
    for (const auto& nif : interfaces_) {
        if (nif.index == index) return &nif;
    }
    return nullptr;
}

// While a service is probing, its names are not yet its own, so it must not be used in answers nor
// count as a holder of a shared name in goodbyes.
bool ResponderCore::eligible(const Service& s) const { return s.state != ServiceState::Probing; }

// The four records that do not depend on the interface. The two PTR records are shared, since
// other hosts may publish records under the same names; SRV and TXT belong to this instance alone
// and are the ones that probing defends.
std::vector<ResponderCore::Answer> ResponderCore::instance_records(const Service& s) const {
    const Name inst = instance_name(s);
    std::vector<Answer> v;
    v.push_back({make_record(s.spec.service_type, dns::TYPE_PTR, OTHER_RECORD_TTL, false, dns::PtrData{inst}), true});
    v.push_back({make_record(services_enumeration_name(), dns::TYPE_PTR, OTHER_RECORD_TTL, false,
                             dns::PtrData{s.spec.service_type}),
                 true});
    v.push_back({make_record(inst, dns::TYPE_SRV, HOST_RECORD_TTL, true, dns::SrvData{0, 0, s.spec.port, host_name(s)}),
                 false});
    v.push_back({make_record(inst, dns::TYPE_TXT, OTHER_RECORD_TTL, true, dns::TxtData{s.spec.txt}), false});
    return v;
}

// Lists the addresses of the given interface and no others, so a peer is not told an address that
// belongs to a different link. The result can be empty.
std::vector<ResponderCore::Answer> ResponderCore::host_records(const Service& s, const NetInterface& nif) const {
    const Name host = host_name(s);
    std::vector<Answer> v;
    for (const auto& a : nif.ipv4)
        v.push_back({make_record(host, dns::TYPE_A, HOST_RECORD_TTL, true, dns::AData{a}), false});
    for (const auto& a : nif.ipv6) {
        v.push_back({make_record(host, dns::TYPE_AAAA, HOST_RECORD_TTL, true, dns::AaaaData{a.bytes}), false});
    }
    return v;
}

std::vector<ResponderCore::Answer> ResponderCore::all_records(const Service& s, const NetInterface& nif) const {
    auto v = instance_records(s);
    auto h = host_records(s, nif);
    v.insert(v.end(), h.begin(), h.end());
    return v;
}

void ResponderCore::set_interfaces(std::vector<NetInterface> interfaces, Millis now) {
    if (interfaces.size() > MAX_INTERFACES) interfaces.resize(MAX_INTERFACES);
    for (auto& nif : interfaces) {
        if (nif.ipv4.size() > MAX_ADDRESSES_PER_FAMILY) nif.ipv4.resize(MAX_ADDRESSES_PER_FAMILY);
        if (nif.ipv6.size() > MAX_ADDRESSES_PER_FAMILY) nif.ipv6.resize(MAX_ADDRESSES_PER_FAMILY);
        if (nif.subnets.size() > 2 * MAX_ADDRESSES_PER_FAMILY) nif.subnets.resize(2 * MAX_ADDRESSES_PER_FAMILY);
    }
    // Only what changes our records or where they are sent counts as a change. Subnets are left
    // out: new ones take effect through the assignment below, without another announcement.
    auto same = [](const NetInterface& a, const NetInterface& b) {
        if (a.index != b.index || a.ipv4 != b.ipv4 || a.ipv4_joined != b.ipv4_joined ||
            a.ipv6_joined != b.ipv6_joined || a.ipv6.size() != b.ipv6.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.ipv6.size(); ++i) {
            if (a.ipv6[i].bytes != b.ipv6[i].bytes) return false;
        }
        return true;
    };
    bool changed = interfaces.size() != interfaces_.size();
    for (std::size_t i = 0; !changed && i < interfaces.size(); ++i) changed = !same(interfaces[i], interfaces_[i]);
    interfaces_ = std::move(interfaces);
    if (!changed) return;
    // New or changed addresses: announce again so that caches learn them (the cache-flush
    // bit replaces what they held).
    for (auto& s : services_) {
        // Services still probing or announcing need no restart, as their next packet is built from
        // the new interface list anyway.
        if (s.state == ServiceState::Established) {
            s.state = ServiceState::Announcing;
            s.step = 0;
            s.next = now;
        }
    }
}

// Returns an error text, or nothing on success. Each check comes before the first change, so a
// refused service leaves the core as it was. The key identifies the registration and must be
// unique; two services may share a host label or a type.
std::optional<std::string> ResponderCore::add_service(const std::string& key, ServiceSpec spec, Millis now) {
    if (services_.size() >= MAX_SERVICES) return fmt::format("at most {} services can be registered", MAX_SERVICES);
    for (const auto& s : services_) {
        if (s.key == key) return fmt::format("service {} is already registered", key);
    }
    if (spec.instance.empty() || spec.instance.size() > dns::MAX_LABEL_LENGTH) {
        return std::string("the instance name must be 1 to 63 bytes long");
    }
    if (spec.host_label.empty() || spec.host_label.size() > dns::MAX_LABEL_LENGTH) {
        return std::string("the host label must be 1 to 63 bytes long");
    }
    const auto& type_labels = spec.service_type.labels;
    // The shortest type that passes has three labels, such as a service, a protocol and "local".
    if (type_labels.size() < 3 || !dns::names_equal(Name{{type_labels.back()}}, Name{{"local"}})) {
        return std::string("the service type must end in .local.");
    }
    for (const auto& l : type_labels) {
        if (l.empty() || l.size() > dns::MAX_LABEL_LENGTH) return std::string("the service type has an invalid label");
    }
    if (dns::name_wire_length(with_prefix(spec.instance, spec.service_type)) > dns::MAX_NAME_WIRE_LENGTH) {
        return std::string("the full service name is too long");
    }
    std::size_t txt_bytes = 0;
    for (const auto& e : spec.txt) {
        // A TXT entry is sent with a one-byte length in front, hence the limit of 255 and the
        // extra byte in the sum. Five entries of 255 bytes count as 1280 and pass; a sixth of 20
        // bytes brings it to 1301 and is refused.
        if (e.size() > 255) return std::string("a TXT entry is longer than 255 bytes");
        txt_bytes += e.size() + 1;
    }
    if (txt_bytes > MAX_TXT_BYTES) return std::string("the TXT record is too long");
    Service s;
    s.key = key;
    // Copied before spec is moved. spec keeps the names as requested, which later renames start
    // from, while instance and host_label hold the names in use.
    s.instance = spec.instance;
    s.host_label = spec.host_label;
    s.spec = std::move(spec);
    // The first probe waits a random 0 to 250 ms so that hosts starting together spread out.
    start_probing(s, now + static_cast<Millis>(random_() % 251));
    services_.push_back(std::move(s));
    return std::nullopt;
}

bool ResponderCore::remove_service(const std::string& key, Millis) {
    for (auto it = services_.begin(); it != services_.end(); ++it) {
        if (it->key == key) {
            // Taken out of the list before the goodbye, because send_goodbye() looks through the
            // remaining services to see which records are still needed. A service that was never
            // announced has nothing in the caches to withdraw.
            Service s = std::move(*it);
            services_.erase(it);
            if (s.announced) send_goodbye(s);
            return true;
        }
    }
    return false;
}

void ResponderCore::remove_all(Millis now) {
    while (!services_.empty()) remove_service(services_.front().key, now);
    // Held responses are dropped as well, so that no delayed answer can bring withdrawn records
    // back after the goodbyes.
    pending_.clear();
}

std::optional<ServiceView> ResponderCore::service(const std::string& key) const {
    for (const auto& s : services_) {
        if (s.key == key) return ServiceView{s.instance, s.host_label, s.state};
    }
    return std::nullopt;
}

void ResponderCore::start_probing(Service& s, Millis at) {
    s.state = ServiceState::Probing;
    s.step = 0;
    s.next = at;
}

// Calls fn once for each interface and address family on which the group was joined. An interface
// with both families gets each multicast packet twice, once over IPv4 and once over IPv6.
void ResponderCore::for_each_group(const std::function<void(const NetInterface&, Family)>& fn) const {
    for (const auto& nif : interfaces_) {
        if (nif.ipv4_joined) fn(nif, Family::V4);
        if (nif.ipv6_joined) fn(nif, Family::V6);
    }
}

void ResponderCore::emit_multicast(const NetInterface& nif, Family family, const std::vector<std::uint8_t>& bytes) {
    Datagram d;
    d.interface_index = nif.index;
    d.family = family;
    d.multicast = true;
    d.destination.family = family;
    if (family == Family::V4) {
        std::copy(MDNS_GROUP_V4.begin(), MDNS_GROUP_V4.end(), d.destination.address.begin());
    } else {
        d.destination.address = MDNS_GROUP_V6;
        d.destination.scope_id = nif.index;
    }
    d.destination.port = MDNS_PORT;
    d.bytes = bytes;
    out_.push_back(std::move(d));
}

void ResponderCore::emit_unicast(const NetInterface& nif, const Endpoint& to, const std::vector<std::uint8_t>& bytes) {
    Datagram d;
    d.interface_index = nif.index;
    d.family = to.family;
    d.multicast = false;
    d.destination = to;
    // A link-local peer is reachable only through the interface its packet came in on.
    if (to.family == Family::V6 && to.scope_id == 0) d.destination.scope_id = nif.index;
    d.bytes = bytes;
    out_.push_back(std::move(d));
}

// Asks for any record under both names and lists our unique records in the authority section,
// where a host probing at the same moment can compare them with its own, as probe_tie_break() does
// here. Only what is unique can be contested, so PTR records stay out.
void ResponderCore::send_probe(Service& s) {
    const bool first = s.step == 0;
    for_each_group([&](const NetInterface& nif, Family family) {
        dns::MessageBuilder b(MULTICAST_PACKET_LIMIT);
        b.reset(0, 0);
        // The first probe asks for unicast answers (RFC 6762 section 8.1).
        b.add_question({instance_name(s), dns::TYPE_ANY, dns::CLASS_IN, first});
        b.add_question({host_name(s), dns::TYPE_ANY, dns::CLASS_IN, first});
        auto proposed = instance_records(s);
        auto hosts = host_records(s, nif);
        proposed.insert(proposed.end(), hosts.begin(), hosts.end());
        for (const auto& a : proposed) {
            if (a.shared) continue;  // only the unique records are proposed
            Record r = a.record;
            // The records are a proposal at this stage. A cache-flush bit would claim names that
            // are not yet ours.
            r.cache_flush = false;
            b.add_record(dns::Section::Authority, r);
        }
        emit_multicast(nif, family, b.bytes());
    });
}

// Fills a packet with answers and, when one does not fit, sends what it has and starts the next
// packet with that answer. Additionals are a courtesy: they go into the last packet as far as they
// fit and are otherwise left out.
void ResponderCore::emit_records_multicast(const NetInterface& nif, Family family, const std::vector<Answer>& answers,
                                           const std::vector<Answer>& additionals, Millis now) {
    dns::MessageBuilder b(MULTICAST_PACKET_LIMIT);
    auto start = [&] { b.reset(0, dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE); };
    start();
    for (const auto& a : answers) {
        if (!b.add_record(dns::Section::Answer, a.record)) {
            if (b.empty()) continue;  // a record too big for any packet is dropped
            emit_multicast(nif, family, b.bytes());
            start();
            if (!b.add_record(dns::Section::Answer, a.record)) continue;
        }
        // Remembers when this answer went out on this interface and family. recently_multicast()
        // reads it for the rate limit and for the choice of a unicast reply. Additionals are not
        // recorded.
        last_multicast_[fmt::format("{}/{}/{}", nif.index, static_cast<int>(family), record_key(a.record))] = now;
    }
    for (const auto& a : additionals) b.add_record(dns::Section::Additional, a.record);
    if (!b.empty()) emit_multicast(nif, family, b.bytes());
    // Keeps the map from growing without bound. After a clear, records merely look as if they had
    // not been sent lately, so at worst one is multicast sooner than needed.
    if (last_multicast_.size() > 4096) last_multicast_.clear();
}

void ResponderCore::send_announcement(const Service& s, Millis now) {
    for_each_group([&](const NetInterface& nif, Family family) {
        std::vector<Answer> answers = all_records(s, nif);
        std::vector<Answer> additionals;
        // NSEC records tell caches which types exist, so they need not ask for the others.
        additionals.push_back({make_record(instance_name(s), dns::TYPE_NSEC, OTHER_RECORD_TTL, true,
                                           dns::NsecData{instance_name(s), {dns::TYPE_TXT, dns::TYPE_SRV}}),
                               false});
        std::vector<std::uint16_t> host_types;
        if (!nif.ipv4.empty()) host_types.push_back(dns::TYPE_A);
        if (!nif.ipv6.empty()) host_types.push_back(dns::TYPE_AAAA);
        additionals.push_back(
            {make_record(host_name(s), dns::TYPE_NSEC, HOST_RECORD_TTL, true, dns::NsecData{host_name(s), host_types}),
             false});
        emit_records_multicast(nif, family, answers, additionals, now);
    });
}

// Sends our records once more with a TTL of 0, which tells caches to drop them. Records that
// another announced service still relies on must stay: the host addresses if the host name is the
// same, and the type's enumeration entry if the type is the same. The PTR from the type to this
// instance is always withdrawn, as it names this instance.
void ResponderCore::send_goodbye(const Service& s) {
    bool host_shared = false;
    bool type_shared = false;
    for (const auto& other : services_) {
        if (!eligible(other)) continue;
        if (dns::names_equal(host_name(other), host_name(s))) host_shared = true;
        if (dns::names_equal(other.spec.service_type, s.spec.service_type)) type_shared = true;
    }
    for_each_group([&](const NetInterface& nif, Family family) {
        dns::MessageBuilder b(MULTICAST_PACKET_LIMIT);
        b.reset(0, dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE);
        std::vector<Answer> records = instance_records(s);
        if (!host_shared) {
            auto h = host_records(s, nif);
            records.insert(records.end(), h.begin(), h.end());
        }
        for (auto& a : records) {
            if (type_shared && dns::names_equal(a.record.name, services_enumeration_name())) continue;
            a.record.ttl = 0;
            b.add_record(dns::Section::Answer, a.record);
        }
        if (!b.empty()) emit_multicast(nif, family, b.bytes());
    });
}

// Call after the output of run_timers() has been sent, with the time that took. If the timers ran
// at 1000 and sending ended at 1040, the next probe moves from 1250 to 1290, which keeps 250 ms
// between probes on the wire. Only services that acted in that run are shifted.
void ResponderCore::timers_sent_late(Millis late) {
    if (late <= 0) return;
    for (auto& s : services_) {
        if (s.sent_in_last_run && s.state != ServiceState::Established) s.next += late;
    }
}

void ResponderCore::run_timers(Millis now) {
    for (auto& s : services_) {
        s.sent_in_last_run = false;
        if (s.next > now) continue;
        s.sent_in_last_run = true;
        if (s.state == ServiceState::Probing) {
            if (s.step < PROBE_COUNT) {
                send_probe(s);
                ++s.step;
                s.next = now + PROBE_INTERVAL;
            } else {
                // No objection within 250 ms of the last probe: the names are ours.
                s.state = ServiceState::Announcing;
                s.step = 0;
                s.next = now;
            }
        }
        // Not an else branch: a service that has just finished probing has next set to now and
        // makes its first announcement in the same call.
        if (s.state == ServiceState::Announcing && s.next <= now) {
            send_announcement(s, now);
            s.announced = true;
            ++s.step;
            if (s.step >= ANNOUNCE_COUNT) {
                s.state = ServiceState::Established;
                // An established service has no timer of its own, so it is passed over until a
                // conflict or an address change sets a new time.
                s.next = INT64_MAX;
            } else {
                s.next = now + ANNOUNCE_INTERVAL;
            }
        }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        // The interface may have gone while the response was waiting; the response is then
        // dropped.
        if (const NetInterface* nif = find_interface(it->interface_index)) {
            emit_records_multicast(*nif, it->family, it->answers, it->additionals, now);
        }
        it = pending_.erase(it);
    }
}

// Gives the earliest time at which run_timers() has work, or nothing when every service is
// established and no response is held. The result may lie in the past, and the caller must then
// not wait.
std::optional<Millis> ResponderCore::next_deadline() const {
    std::optional<Millis> best;
    auto take = [&](Millis t) {
        if (!best || t < *best) best = t;
    };
    for (const auto& s : services_) {
        if (s.state != ServiceState::Established) take(s.next);
    }
    for (const auto& p : pending_) take(p.due);
    return best;
}

std::vector<Datagram> ResponderCore::take_output() {
    std::vector<Datagram> out;
    out.swap(out_);
    return out;
}

bool ResponderCore::is_on_link(const NetInterface& nif, const Endpoint& e) {
    if (e.family == Family::V6) {
        // Routers never forward a link-local source, so it is from the interface's own link.
        if (e.address[0] == 0xfe && (e.address[1] & 0xC0) == 0x80) return true;
        for (const auto& a : nif.ipv6) {
            if (a.bytes == e.address) return true;
        }
    } else {
        for (const auto& a : nif.ipv4) {
            if (std::equal(a.begin(), a.end(), e.address.begin())) return true;
        }
    }
    for (const auto& net : nif.subnets) {
        const unsigned width = net.family == Family::V4 ? 32 : 128;
        if (net.family == e.family && in_prefix(net.address, e.address, std::min<unsigned>(net.prefix_length, width))) {
            return true;
        }
    }
    return false;
}

// Looks through all interfaces, unlike is_on_link(), because packets from this machine can arrive
// on a different interface from the one whose address they carry.
bool ResponderCore::is_local_address(const Endpoint& e) const {
    for (const auto& nif : interfaces_) {
        if (e.family == Family::V4) {
            for (const auto& a : nif.ipv4) {
                if (std::equal(a.begin(), a.end(), e.address.begin())) return true;
            }
        } else {
            for (const auto& a : nif.ipv6) {
                if (a.bytes == e.address) return true;
            }
        }
    }
    return false;
}

// Joins name, type and raw data, so two PTR records under one name but with different targets are
// tracked apart. The result holds binary bytes and serves as a map key, not as text.
std::string ResponderCore::record_key(const Record& r) {
    const auto name = dns::canonical_name(r.name);
    const auto data = dns::rdata_wire(r);
    std::string key(name.begin(), name.end());
    key += fmt::format("/{}/", r.type);
    key.append(data.begin(), data.end());
    return key;
}

bool ResponderCore::recently_multicast(const NetInterface& nif, Family family, const Record& r, Millis now,
                                       Millis window) const {
    const auto it = last_multicast_.find(fmt::format("{}/{}/{}", nif.index, static_cast<int>(family), record_key(r)));
    return it != last_multicast_.end() && now - it->second < window;
}

// Entry point for each received datagram. Cheap checks on interface and source come before
// decoding; packets that do not decode or have a nonzero opcode are dropped in silence. Queries
// also get the on-link result, since a multicast query from an off-link address may still be
// answered by multicast but not by unicast.
void ResponderCore::handle_packet(const std::uint8_t* data, std::size_t size, std::uint32_t interface_index,
                                  const Endpoint& source, bool to_multicast, Millis now) {
    const NetInterface* nif = find_interface(interface_index);
    if (nif == nullptr) return;  // not an interface we publish on
    // Routers do not forward the group's traffic, but a unicast packet may come from
    // anywhere: one sent to us directly counts only from this link.
    const bool on_link = is_on_link(*nif, source);
    if (!to_multicast && !on_link) return;
    const auto message = dns::decode_message(data, size);
    if (!message || message->opcode() != 0) return;
    if (message->is_response()) {
        // Responses must come from the mDNS port; others are ignored.
        if (source.port == MDNS_PORT) handle_response(*message, *nif, now);
    } else {
        handle_query(*message, *nif, source, on_link, now);
    }
}

Millis ResponderCore::conflict_delay(Millis now) {
    // A run of conflicts ends after ten seconds without one. Fifteen in a run: each further
    // probe waits five seconds, so that a flood of claims can neither keep the link busy
    // with our probes nor walk the name through its numbers.
    if (conflict_run_ > 0 && now - last_conflict_ > CONFLICT_WINDOW) conflict_run_ = 0;
    last_conflict_ = now;
    // The counter stops at 15. Conflicts 1 to 14 of a run return 0, and the 15th and later ones
    // return 5000 ms until more than ten seconds pass without a conflict.
    if (conflict_run_ < CONFLICT_BURST) ++conflict_run_;
    return conflict_run_ >= CONFLICT_BURST ? CONFLICT_PAUSE : 0;
}

// Handles records that contradict ours. A service past probing keeps its names and probes again;
// one whose probe has been sent gives up the names that clashed. The announced flag survives the
// first case, so that a later loss still sends a goodbye for what the caches hold.
void ResponderCore::conflict(Service& s, bool instance_clash, bool host_clash, Millis now) {
    if (s.state != ServiceState::Probing) {
        // Someone contradicts what we announced. That alone proves nothing: probe again
        // under the same names, and if they really hold them they answer the probe.
        start_probing(s, now + conflict_delay(now));
        if (log_) log_(fmt::format("Bonjour: conflicting records heard, probing \"{}\" again", s.instance));
        return;
    }
    // Only a probe that is out can lose, and a lost round renames once: the rename starts
    // a new round, whose first probe is not yet out.
    if (s.step == 0) return;
    // The old names are saved first, because the goodbye further down has to withdraw them after
    // the rename has already changed s.
    const std::string old_instance = s.instance;
    const std::string old_host = s.host_label;
    // The number is put on the requested name, not on the current one, so "Den (2)" is followed by
    // "Den (3)" and not by "Den (2) (3)". Once the number reaches 9999, the name stays as it is
    // and is probed again.
    if (instance_clash && s.instance_n < MAX_RENAME_NUMBER)
        s.instance = renamed_instance(s.spec.instance, ++s.instance_n);
    if (host_clash && s.host_n < MAX_RENAME_NUMBER) s.host_label = renamed_host_label(s.spec.host_label, ++s.host_n);
    if (s.announced) {
        // What we announced under the old names is no longer ours to keep.
        Service old = s;
        old.instance = old_instance;
        old.host_label = old_host;
        // s is still in the Probing state here, so send_goodbye() does not count it among the
        // services that keep a shared record alive.
        send_goodbye(old);
        s.announced = false;
    }
    start_probing(s, now + conflict_delay(now));
    if (log_ && instance_clash) log_(fmt::format("Bonjour: name in use, now probing \"{}\"", s.instance));
    if (log_ && host_clash) log_(fmt::format("Bonjour: host name in use, now probing \"{}.local.\"", s.host_label));
}

// Looks for records under our names that we would not have sent ourselves. SRV and TXT records are
// compared with our own, addresses with those of this machine. Several clashes in one message are
// collected first, so that a service reacts once and can change both names in one step.
void ResponderCore::handle_response(const dns::Message& m, const NetInterface& nif, Millis now) {
    (void)nif;
    for (auto& s : services_) {
        const Name inst = instance_name(s);
        const Name host = host_name(s);
        bool instance_clash = false;
        bool host_clash = false;
        const std::vector<Record>* sections[] = {&m.answers, &m.additionals};
        for (const auto* section : sections) {
            for (const auto& r : *section) {
                // A TTL of 0 is a goodbye: the sender gives the record up and claims nothing.
                if (r.ttl == 0 || r.klass != dns::CLASS_IN) continue;
                if ((r.type == dns::TYPE_SRV || r.type == dns::TYPE_TXT) && dns::names_equal(r.name, inst)) {
                    bool ours = false;
                    // The same record from another source, for example our own multicast looped
                    // back, is no contradiction.
                    for (const auto& a : instance_records(s)) ours = ours || same_record(a.record, r);
                    if (!ours) instance_clash = true;
                } else if ((r.type == dns::TYPE_A || r.type == dns::TYPE_AAAA) && dns::names_equal(r.name, host)) {
                    // An address of this machine on any interface is ours, whoever said it.
                    Endpoint e;
                    if (const auto* a = std::get_if<dns::AData>(&r.data)) {
                        e.family = Family::V4;
                        std::copy(a->address.begin(), a->address.end(), e.address.begin());
                    } else if (const auto* a6 = std::get_if<dns::AaaaData>(&r.data)) {
                        e.family = Family::V6;
                        e.address = a6->address;
                    } else {
                        continue;
                    }
                    if (!is_local_address(e)) host_clash = true;
                }
            }
        }
        if (instance_clash || host_clash) conflict(s, instance_clash, host_clash, now);
    }
}

void ResponderCore::probe_tie_break(const dns::Message& m, const NetInterface& nif, Millis now) {
    for (auto& s : services_) {
        // Until our first probe is out there is nothing to compare; a rival that wins the name
        // will answer that probe.
        if (s.state != ServiceState::Probing || s.step == 0) continue;
        const Name names[] = {instance_name(s), host_name(s)};
        for (const auto& name : names) {
            std::vector<Record> theirs;
            for (const auto& r : m.authorities) {
                if (dns::names_equal(r.name, name)) theirs.push_back(r);
            }
            if (theirs.empty()) continue;
            std::vector<Record> ours;
            for (const auto& a : all_records(s, nif)) {
                if (!a.shared && dns::names_equal(a.record.name, name)) ours.push_back(a.record);
            }
            // Equal sets are our own probe coming back, or an identical twin: no conflict.
            // If theirs sorts later they win; we try again after a second with the same name.
            if (compare_record_sets(ours, theirs) < 0) {
                start_probing(s, now + TIE_BREAK_DELAY);
                // The new round covers both names, so the second need not be compared.
                break;
            }
        }
    }
}

// Adds what the asker would otherwise have to ask for next: for a PTR to an instance, its SRV, TXT
// and addresses; for an SRV or an address record, the addresses of the host. A PTR from the
// enumeration name points to a type, matches no instance and gets nothing.
void ResponderCore::add_additionals_for(const Answer& a, const NetInterface& nif,
                                        std::vector<Answer>& additionals) const {
    auto add = [&](Answer x) {
        if (!contains_record(additionals, x.record)) additionals.push_back(std::move(x));
    };
    for (const auto& s : services_) {
        if (!eligible(s)) continue;
        const Name inst = instance_name(s);
        const Name host = host_name(s);
        if (a.record.type == dns::TYPE_PTR) {
            const auto* ptr = std::get_if<dns::PtrData>(&a.record.data);
            if (ptr == nullptr || !dns::names_equal(ptr->target, inst)) continue;
            for (auto& x : all_records(s, nif)) {
                if (!x.shared) add(std::move(x));
            }
        } else if (a.record.type == dns::TYPE_SRV && dns::names_equal(a.record.name, inst)) {
            for (auto& x : host_records(s, nif)) add(std::move(x));
        } else if ((a.record.type == dns::TYPE_A || a.record.type == dns::TYPE_AAAA) &&
                   dns::names_equal(a.record.name, host)) {
            for (auto& x : host_records(s, nif)) add(std::move(x));
        } else {
            continue;
        }
        // Types the host name lacks on this interface are said outright.
        std::vector<std::uint16_t> host_types;
        if (!nif.ipv4.empty()) host_types.push_back(dns::TYPE_A);
        if (!nif.ipv6.empty()) host_types.push_back(dns::TYPE_AAAA);
        add({make_record(host, dns::TYPE_NSEC, HOST_RECORD_TTL, true, dns::NsecData{host, host_types}), false});
    }
}

// Collects the records that answer one question from each service past probing. Both lists run on
// across the questions of a message, so duplicates are checked before adding. A name that is ours
// but lacks the type asked for yields an NSEC record in the additionals, which says which types do
// exist; an unknown name yields nothing.
void ResponderCore::answer_question(const dns::Question& q, const NetInterface& nif, std::vector<Answer>& answers,
                                    std::vector<Answer>& additionals) const {
    if (!question_matches_class(q)) return;
    const bool any = q.type == dns::TYPE_ANY;
    auto add = [&](const Answer& a) {
        if (!contains_record(answers, a.record)) answers.push_back(a);
    };
    for (const auto& s : services_) {
        if (!eligible(s)) continue;
        const Name inst = instance_name(s);
        const Name host = host_name(s);
        const auto records = all_records(s, nif);
        if (dns::names_equal(q.name, s.spec.service_type) || dns::names_equal(q.name, services_enumeration_name())) {
            // PTR records are all we hold under these two names, so other types get neither an
            // answer nor an NSEC record. Other responders may hold records here too.
            if (!any && q.type != dns::TYPE_PTR) continue;
            for (const auto& a : records) {
                if (a.record.type == dns::TYPE_PTR && dns::names_equal(a.record.name, q.name)) add(a);
            }
        } else if (dns::names_equal(q.name, inst)) {
            bool found = false;
            for (const auto& a : records) {
                if (dns::names_equal(a.record.name, inst) && (any || a.record.type == q.type)) {
                    add(a);
                    found = true;
                }
            }
            if (!found) {
                Answer n{make_record(inst, dns::TYPE_NSEC, OTHER_RECORD_TTL, true,
                                     dns::NsecData{inst, {dns::TYPE_TXT, dns::TYPE_SRV}}),
                         false};
                if (!contains_record(additionals, n.record)) additionals.push_back(n);
            }
        } else if (dns::names_equal(q.name, host)) {
            bool found = false;
            for (const auto& a : records) {
                if (dns::names_equal(a.record.name, host) && (any || a.record.type == q.type)) {
                    add(a);
                    found = true;
                }
            }
            if (!found) {
                std::vector<std::uint16_t> types;
                if (!nif.ipv4.empty()) types.push_back(dns::TYPE_A);
                if (!nif.ipv6.empty()) types.push_back(dns::TYPE_AAAA);
                Answer n{make_record(host, dns::TYPE_NSEC, HOST_RECORD_TTL, true, dns::NsecData{host, types}), false};
                if (!contains_record(additionals, n.record)) additionals.push_back(n);
            }
        }
    }
}

// Collects the answers for all questions, removes what the asker already has, and then picks one
// of three ways out: unicast to a plain DNS resolver, unicast to a neighbour whose answers were
// multicast lately, or multicast. The multicast way goes out at once if each answer is unique and
// is held back briefly if any is shared.
void ResponderCore::handle_query(const dns::Message& m, const NetInterface& nif, const Endpoint& source, bool on_link,
                                 Millis now) {
    const bool legacy = source.port != MDNS_PORT;
    // A legacy resolver is answered unicast, and so only on its own link: anywhere else a
    // forged source would turn a small query into a larger packet at someone else.
    if (legacy && !on_link) return;
    // Probes carry the proposed records in the authority section, and that is what sets them apart
    // from ordinary queries here.
    const bool probe = !m.authorities.empty();
    // Our own probes can come back through another interface on the same link, carrying
    // that interface's addresses; a probe from this machine is never a rival.
    if (probe && !is_local_address(source)) probe_tie_break(m, nif, now);

    std::vector<Answer> answers;
    std::vector<Answer> additionals;
    // Stays true while each question that brought in something new asked for a unicast reply.
    // Questions that add nothing to the lists have no say, and a message without questions starts
    // as false.
    bool all_unicast = !m.questions.empty();
    for (const auto& q : m.questions) {
        const std::size_t before = answers.size() + additionals.size();
        answer_question(q, nif, answers, additionals);
        if (answers.size() + additionals.size() != before && !q.unicast_response) all_unicast = false;
    }
    if (answers.empty() && additionals.empty()) return;

    // Known-answer suppression (RFC 6762 section 7.1): skip what the asker already holds
    // with at least half our TTL left.
    auto known = [&](const Record& r) {
        for (const auto& k : m.answers) {
            // With a TTL of 120, a known answer with 60 seconds left suppresses ours, while one
            // with 59 does not, so that the asker's copy is renewed before it runs out.
            if (same_record(k, r) && k.ttl >= r.ttl / 2) return true;
        }
        return false;
    };
    if (!legacy) {
        answers.erase(std::remove_if(answers.begin(), answers.end(), [&](const Answer& a) { return known(a.record); }),
                      answers.end());
        additionals.erase(
            std::remove_if(additionals.begin(), additionals.end(), [&](const Answer& a) { return known(a.record); }),
            additionals.end());
        // Additionals alone are not worth a multicast. A legacy asker skips this block and can
        // still get a reply that holds just an NSEC record.
        if (answers.empty()) return;
    }
    for (const auto& a : answers) add_additionals_for(a, nif, additionals);
    // An additional that is already among the answers would only take up space, for instance when
    // one message asks for both PTR and SRV.
    additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                     [&](const Answer& x) { return contains_record(answers, x.record); }),
                      additionals.end());

    if (legacy) {
        // A plain DNS resolver asked (RFC 6762 section 6.7): answer it alone, with its id and
        // questions, short TTLs and no cache-flush bits.
        dns::MessageBuilder b(LEGACY_PACKET_LIMIT);
        b.reset(m.id, dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE);
        for (const auto& q : m.questions) {
            dns::Question echo = q;
            echo.unicast_response = false;
            b.add_question(echo);
        }
        bool truncated = false;
        for (const auto& a : answers) {
            Record r = a.record;
            r.cache_flush = false;
            r.ttl = std::min(r.ttl, LEGACY_TTL_CAP);
            // Only a missing answer sets the truncated flag, which tells the resolver that the
            // reply is incomplete. Additionals that do not fit are left out without it.
            if (!b.add_record(dns::Section::Answer, r)) truncated = true;
        }
        for (const auto& a : additionals) {
            Record r = a.record;
            r.cache_flush = false;
            r.ttl = std::min(r.ttl, LEGACY_TTL_CAP);
            b.add_record(dns::Section::Additional, r);
        }
        if (truncated) b.set_flags(dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE | dns::FLAG_TRUNCATED);
        emit_unicast(nif, source, b.bytes());
        return;
    }

    // A unicast reply only where every answer was multicast here within a quarter of its
    // TTL and the asker is on this link but not on this machine (other responders here
    // share port 5353, so a unicast reply could reach the wrong socket); otherwise
    // multicast, which is always allowed.
    bool unicast = all_unicast && on_link && !is_local_address(source);
    for (const auto& a : answers) {
        if (!unicast) break;
        // For a TTL of 120 the window is 120 * 1000 / 4 = 30000 ms. If an answer was last
        // multicast before that, multicasting it again refreshes the caches of the whole link, so
        // a single older answer turns the reply into a multicast.
        unicast = recently_multicast(nif, source.family, a.record, now, static_cast<Millis>(a.record.ttl) * 1000 / 4);
    }
    if (unicast) {
        dns::MessageBuilder b(MULTICAST_PACKET_LIMIT);
        b.reset(0, dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE);
        for (const auto& a : answers) b.add_record(dns::Section::Answer, a.record);
        for (const auto& a : additionals) b.add_record(dns::Section::Additional, a.record);
        emit_unicast(nif, source, b.bytes());
        return;
    }

    // At most one multicast of a record per second on a link, a quarter second when
    // defending against a probe (RFC 6762 section 6).
    const Millis window = probe ? 250 : 1000;
    answers.erase(
        std::remove_if(answers.begin(), answers.end(),
                       [&](const Answer& a) { return recently_multicast(nif, source.family, a.record, now, window); }),
        answers.end());
    if (answers.empty()) return;
    const bool any_shared = std::any_of(answers.begin(), answers.end(), [](const Answer& a) { return a.shared; });
    if (!any_shared) {
        emit_records_multicast(nif, source.family, answers, additionals, now);
        return;
    }
    // Shared answers wait 20 to 120 ms so that several responders do not collide; a
    // response already waiting for this link takes them along.
    for (auto& p : pending_) {
        // The response already waiting keeps its due time, so a steady stream of queries cannot
        // put it off again and again.
        if (p.interface_index == nif.index && p.family == source.family) {
            for (auto& a : answers) {
                if (!contains_record(p.answers, a.record)) p.answers.push_back(std::move(a));
            }
            for (auto& a : additionals) {
                if (!contains_record(p.additionals, a.record)) p.additionals.push_back(std::move(a));
            }
            return;
        }
    }
    // With the list full, the response is given up rather than the memory bound.
    if (pending_.size() >= MAX_PENDING_RESPONSES) return;
    Pending p;
    // The remainder is 0 to 100, which gives 20 to 120 ms. next_deadline() takes this time into
    // account, and run_timers() sends the response once it is due.
    p.due = now + 20 + static_cast<Millis>(random_() % 101);
    p.interface_index = nif.index;
    p.family = source.family;
    p.answers = std::move(answers);
    p.additionals = std::move(additionals);
    pending_.push_back(std::move(p));
}

}  // namespace sorvala::bonjour
