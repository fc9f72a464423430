// The host facts the client is told: Wake-on-LAN addresses and setting, the session flag, the
// clipboard sink, and (once a StreamRequest is stored) the platform and capabilities.
#include "sv-host/server.hpp"

namespace sv::host {

void HostServer::send_host_info() {
    if (!session_.session_peer) return;
    proto::HostFacts facts;
    facts.mac_addresses = facts_.wake_macs;
    facts.wake_on_lan = facts_.wake_on_lan_on;
    facts.session_flag = session_.client_flag;
    facts.clipboard_sink = io_.clipboard != nullptr;
    if (session_.request_stored)
        facts.tail = proto::HostFactsTail{proto::Tag3Value::from_byte(config_.platform), config_.capability_flags};
    send_message(*session_.session_peer, facts);
}

void HostServer::set_network_adapters(const std::vector<MacAddress>& macs, bool wake_on_lan) {
    if (macs == facts_.wake_macs && wake_on_lan == facts_.wake_on_lan_on) return;
    facts_.wake_macs = macs;
    facts_.wake_on_lan_on = wake_on_lan;
    send_host_info();
}

}  // namespace sv::host
