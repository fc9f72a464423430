// The protocol logic of our multicast DNS responder (RFC 6762 / 6763), without sockets,
// threads or clocks: packets come in with their arrival facts and the current time,
// timers run when asked, and the datagrams to send are taken out afterwards. The thread
// and socket layer (responder.hpp) drives it; tests drive it directly.
//
// What it does for each registered service: probes the instance and host names (three
// probes 250 ms apart, proposed records in the authority section), renames when a probe
// loses ("Name (2)", "label-2"; once per round of probes), probes again under the same names
// when an announced record is contradicted, slows down after a burst of conflicts,
// announces twice one second apart, answers PTR, SRV, TXT, A and
// AAAA questions (multicast, unicast-response and legacy unicast queries) with the
// arriving interface's own addresses, honours known answers, and says goodbye (TTL 0)
// when the service is withdrawn.
#pragma once

#include "bonjour/dns_message.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvala::bonjour {

using Millis = std::int64_t;

inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr std::array<std::uint8_t, 4> MDNS_GROUP_V4{224, 0, 0, 251};
inline constexpr std::array<std::uint8_t, 16> MDNS_GROUP_V6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

inline constexpr std::uint32_t HOST_RECORD_TTL = 120;    // records that carry a host name
inline constexpr std::uint32_t OTHER_RECORD_TTL = 4500;  // everything else
inline constexpr std::uint32_t LEGACY_TTL_CAP = 10;
inline constexpr std::size_t MAX_SERVICES = 8;
inline constexpr std::size_t MAX_INTERFACES = 32;
inline constexpr std::size_t MAX_ADDRESSES_PER_FAMILY = 16;
inline constexpr std::size_t MAX_PENDING_RESPONSES = 32;
inline constexpr std::size_t MULTICAST_PACKET_LIMIT = 1440;
inline constexpr std::size_t LEGACY_PACKET_LIMIT = 512;

enum class Family : std::uint8_t { V4, V6 };

struct Ipv6Address {
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t scope_id = 0;  // the interface, for link-local addresses
};

// One of an interface's own subnets: a source inside it is on that link.
struct Subnet {
    Family family = Family::V4;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
    std::uint8_t prefix_length = 0;
};

struct NetInterface {
    std::uint32_t index = 0;
    std::string name;
    std::vector<std::array<std::uint8_t, 4>> ipv4;
    std::vector<Ipv6Address> ipv6;
    std::vector<Subnet> subnets;  // from the addresses' netmasks
    bool ipv4_joined = false;     // the socket layer joined 224.0.0.251 here
    bool ipv6_joined = false;     // the socket layer joined ff02::fb here
};

struct Endpoint {
    Family family = Family::V4;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;
};

// One datagram to send: to the family's group on an interface, or unicast to `destination`
// out of that interface.
struct Datagram {
    std::uint32_t interface_index = 0;
    Family family = Family::V4;
    bool multicast = true;
    Endpoint destination;
    std::vector<std::uint8_t> bytes;
};

struct ServiceSpec {
    std::string instance;    // one label, at most 63 bytes
    dns::Name service_type;  // e.g. _tolen._udp.local
    std::string host_label;  // the host name is this label and "local"
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // "key=value" entries in order
};

enum class ServiceState { Probing, Announcing, Established };

struct ServiceView {
    std::string instance;
    std::string host_label;
    ServiceState state = ServiceState::Probing;
};

// "Name (n)" fitted into one label, cut at a whole UTF-8 character.
std::string renamed_instance(const std::string& base, unsigned n);
// "label-n" fitted into one label.
std::string renamed_host_label(const std::string& base, unsigned n);

class ResponderCore {
public:
    using Random = std::function<std::uint32_t()>;
    using Log = std::function<void(std::string)>;

    explicit ResponderCore(Random random = {}, Log log = {});

    // The current interfaces (from getifaddrs, with the groups the socket layer joined).
    // A change in an interface that services are published on announces them again.
    void set_interfaces(std::vector<NetInterface> interfaces, Millis now);
    const std::vector<NetInterface>& interfaces() const { return interfaces_; }

    // Registers a service under `key`; probing starts at once. Nothing on success, the
    // error text otherwise.
    std::optional<std::string> add_service(const std::string& key, ServiceSpec spec, Millis now);
    // Withdraws it, with goodbyes for whatever was announced. False for an unknown key.
    bool remove_service(const std::string& key, Millis now);
    void remove_all(Millis now);
    std::optional<ServiceView> service(const std::string& key) const;

    // One received datagram. `to_multicast` tells whether it was sent to the group.
    // Only what can come from this link is believed or answered: a response sent to us
    // unicast, a query sent unicast and any query whose answer would go back unicast
    // (legacy or unicast-response) count only from a source on the arrival interface's
    // link; everything else from off the link is dropped without a word.
    void handle_packet(const std::uint8_t* data, std::size_t size, std::uint32_t interface_index,
                       const Endpoint& source, bool to_multicast, Millis now);

    void run_timers(Millis now);
    // The datagrams of the last run_timers left the machine `late` ms after the time it was
    // given (a busy machine): the probes and announcements it sent wait that much longer
    // for their next, so that they keep their spacing on the wire.
    void timers_sent_late(Millis late);
    std::optional<Millis> next_deadline() const;
    std::vector<Datagram> take_output();

private:
    struct Service {
        std::string key;
        ServiceSpec spec;
        std::string instance;
        std::string host_label;
        unsigned instance_n = 1;
        unsigned host_n = 1;
        ServiceState state = ServiceState::Probing;
        int step = 0;  // probes or announcements sent in this round
        Millis next = 0;
        bool announced = false;
        bool sent_in_last_run = false;  // a probe or an announcement in the last run_timers
    };
    struct Answer {
        dns::Record record;
        bool shared = false;
    };
    struct Pending {
        Millis due = 0;
        std::uint32_t interface_index = 0;
        Family family = Family::V4;
        std::vector<Answer> answers;
        std::vector<Answer> additionals;
    };

    dns::Name instance_name(const Service& s) const;
    dns::Name host_name(const Service& s) const;
    const NetInterface* find_interface(std::uint32_t index) const;
    bool eligible(const Service& s) const;

    std::vector<Answer> instance_records(const Service& s) const;
    std::vector<Answer> host_records(const Service& s, const NetInterface& nif) const;
    std::vector<Answer> all_records(const Service& s, const NetInterface& nif) const;

    void start_probing(Service& s, Millis at);
    void send_probe(Service& s);
    void send_announcement(const Service& s, Millis now);
    void send_goodbye(const Service& s);
    void emit_multicast(const NetInterface& nif, Family family, const std::vector<std::uint8_t>& bytes);
    void emit_unicast(const NetInterface& nif, const Endpoint& to, const std::vector<std::uint8_t>& bytes);
    void emit_records_multicast(const NetInterface& nif, Family family, const std::vector<Answer>& answers,
                                const std::vector<Answer>& additionals, Millis now);
    void for_each_group(const std::function<void(const NetInterface&, Family)>& fn) const;

    void handle_query(const dns::Message& m, const NetInterface& nif, const Endpoint& source, bool on_link, Millis now);
    void handle_response(const dns::Message& m, const NetInterface& nif, Millis now);
    void probe_tie_break(const dns::Message& m, const NetInterface& nif, Millis now);
    void answer_question(const dns::Question& q, const NetInterface& nif, std::vector<Answer>& answers,
                         std::vector<Answer>& additionals) const;
    void add_additionals_for(const Answer& a, const NetInterface& nif, std::vector<Answer>& additionals) const;
    void conflict(Service& s, bool instance_clash, bool host_clash, Millis now);

    bool is_local_address(const Endpoint& e) const;
    static bool is_on_link(const NetInterface& nif, const Endpoint& e);
    Millis conflict_delay(Millis now);
    static std::string record_key(const dns::Record& r);
    bool recently_multicast(const NetInterface& nif, Family family, const dns::Record& r, Millis now,
                            Millis window) const;

    Random random_;
    Log log_;
    std::vector<NetInterface> interfaces_;
    std::vector<Service> services_;
    std::vector<Pending> pending_;
    std::vector<Datagram> out_;
    std::map<std::string, Millis> last_multicast_;
    unsigned conflict_run_ = 0;  // conflicts with less than ten seconds between them
    Millis last_conflict_ = 0;
};

}  // namespace sorvala::bonjour
