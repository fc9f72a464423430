// The server's transfer path on scripted time: files from the session's client into the
// DownloadSink with the application's events in order, files to the client, the 4 GiB limit,
// the engine's timer, and what the end or takeover of a session does to running transfers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "harness.hpp"

namespace sv::host::testing {
namespace {

struct ReaderLog {
    int closes = 0;
};

// A reader of `size` pattern bytes (never held whole), recording when it is closed.
class PatternReader final : public FileReader {
public:
    PatternReader(std::uint64_t size, std::shared_ptr<ReaderLog> log) : size_(size), log_(std::move(log)) {}
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (closed_ || offset > size_ || out.size() > size_ - offset) return false;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) % 251);
        return true;
    }
    void close() override {
        closed_ = true;
        ++log_->closes;
    }

private:
    std::uint64_t size_;
    std::shared_ptr<ReaderLog> log_;
    bool closed_ = false;
};

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) % 253);
    return b;
}

HarnessOptions with_downloads(std::shared_ptr<DownloadLog> log) {
    HarnessOptions o;
    o.downloads = std::move(log);
    return o;
}

// Sends every chunk of `data` from the peer, in order.
void send_chunks(Harness& h, TestPeer& p, std::uint32_t id, const Bytes& data) {
    for (std::size_t offset = 0, index = 0; offset < data.size(); offset += 1100, ++index) {
        const std::size_t n = std::min<std::size_t>(1100, data.size() - offset);
        h.send(p, proto::FileChunk{id, static_cast<std::uint32_t>(index),
                                   Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                         data.begin() + static_cast<std::ptrdiff_t>(offset + n))});
    }
}

// Offers `data` from the peer and sends all its chunks.
void send_whole_file(Harness& h, TestPeer& p, std::uint32_t id, const std::string& name, const Bytes& data) {
    h.send(p, proto::FileOffer{id, proto::FileOfferKind::File, data.size(), name});
    send_chunks(h, p, id, data);
}

// The program's send of a file of `size` pattern bytes: its id, or none.
std::optional<std::uint32_t> start_send(Harness& h, std::uint64_t size, const std::string& name,
                                        const std::shared_ptr<ReaderLog>& log) {
    std::optional<std::uint32_t> id;
    h.run([&](HostServer& s, HostTime t) {
        id = s.start_file_send(std::make_unique<PatternReader>(size, log), size, name, t);
    });
    return id;
}

std::vector<TransferEvent> transfer_events(const Harness& h) {
    std::vector<TransferEvent> out;
    for (const auto& t : h.events_of<event::Transfer>()) out.push_back(t.transfer);
    return out;
}

TEST(ServerTransfers, AReceivedFileReportsTheLogLineFileReceivedAndTransferInThatOrder) {
    auto downloads = std::make_shared<DownloadLog>();
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    h.events.clear();

    const Bytes data = pattern(2500);
    send_whole_file(h, phone, 77, "notes.txt", data);

    ASSERT_EQ(downloads->finished.count("/downloads/notes.txt"), 1u);
    EXPECT_EQ(downloads->finished["/downloads/notes.txt"], data);
    EXPECT_GE(phone.count<proto::FileStatus>(), 1u);  // the acceptance and the final acknowledgement

    // The three reports of the completion, consecutive and in order.
    std::size_t at = h.events.size();
    for (std::size_t i = 0; i < h.events.size(); ++i)
        if (auto* l = std::get_if<event::Log>(&h.events[i]); l && l->text == "File received: /downloads/notes.txt")
            at = i;
    ASSERT_LT(at + 2, h.events.size());
    EXPECT_EQ(std::get<event::FileReceived>(h.events[at + 1]),
              (event::FileReceived{"notes.txt", std::string("/downloads/notes.txt"), 77}));
    const auto& done = std::get<event::Transfer>(h.events[at + 2]).transfer;
    EXPECT_EQ(done.type, TransferEvent::Type::Received);
    EXPECT_EQ(done.transfer_id, 77u);
    EXPECT_TRUE(done.incoming);
    // Nothing runs any more: no timer.
    EXPECT_FALSE(h.server->transfers().transfer_timer_at);
}

// A paired device that is connected but does not stream gets no answer to a file offer (files
// are the stream's), and the log says why, once per connection: its repeats and later offers
// say nothing more, a new connection of it says it again, and once it streams its offer is
// taken without a word.
TEST(ServerTransfers, AnOfferOutsideAStreamIsToldOncePerConnection) {
    auto downloads = std::make_shared<DownloadLog>();
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000), "Pixel 8");
    ASSERT_NO_FATAL_FAILURE(h.connect_known(phone));
    h.events.clear();
    const std::string line =
        "\u201CPixel 8\u201D offered a file outside a stream: files are taken only from the device that streams";
    const auto told = [&] {
        const auto logs = h.logs();
        return std::count(logs.begin(), logs.end(), line);
    };
    const auto answers = [&] { return phone.count<proto::FileStatus>() + phone.count<proto::FileEnd>(); };
    for (const std::uint32_t id : {7u, 7u, 8u})
        h.send(phone, proto::FileOffer{id, proto::FileOfferKind::File, 2500, "a.txt"});
    EXPECT_EQ(told(), 1) << fmt::format("{}", fmt::join(h.logs(), "\n"));
    EXPECT_EQ(answers(), 0u);
    EXPECT_TRUE(downloads->begun.empty());

    phone.new_ephemeral();
    ASSERT_TRUE(h.handshake(phone));
    h.send(phone, proto::Ping{});
    h.send(phone, proto::FileOffer{9, proto::FileOfferKind::File, 2500, "a.txt"});
    EXPECT_EQ(told(), 2);
    EXPECT_EQ(answers(), 0u);

    h.send(phone, basic_request());
    ASSERT_TRUE(h.server->session_is(phone.address));
    send_whole_file(h, phone, 10, "notes.txt", pattern(2500));
    EXPECT_EQ(downloads->finished.count("/downloads/notes.txt"), 1u);
    EXPECT_EQ(told(), 2);
}

// Each declined offer leaves one log line naming the file, its size and why; a device that
// offers many more leaves a bounded number of lines: ten at once, then one line that counts the
// others once a line is allowed again (one every 6 s); an offer sent again is not told twice.
TEST(ServerTransfers, DeclinedOffersAreLoggedAtABoundedRate) {
    auto downloads = std::make_shared<DownloadLog>();
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    const auto declined_lines = [&] {
        std::vector<std::string> lines;
        for (const std::string& l : h.logs())
            if (l.starts_with("Declined ") || l.find("more offer") != std::string::npos) lines.push_back(l);
        return lines;
    };
    h.send(phone, proto::FileOffer{1, proto::FileOfferKind::File, 4'831'838'208, "report.pdf"});
    h.send(phone, proto::FileOffer{1, proto::FileOfferKind::File, 4'831'838'208, "report.pdf"});  // again
    EXPECT_EQ(declined_lines(),
              (std::vector<std::string>{"Declined \u201creport.pdf\u201d (4.5 GiB): larger than 4 GiB"}));
    EXPECT_EQ(phone.count<proto::FileEnd>(), 2u) << "each offer is answered";
    for (std::uint32_t id = 100; id < 1100; ++id)
        h.send(phone, proto::FileOffer{id, proto::FileOfferKind::File, 5ull << 30, "flood.bin"});
    EXPECT_EQ(declined_lines().size(), DECLINE_LINES_BURST);
    h.advance(DECLINE_LINE_EVERY - std::chrono::milliseconds(1));
    h.run([](HostServer& s, HostTime t) { s.tick(t); });
    EXPECT_EQ(declined_lines().size(), DECLINE_LINES_BURST) << "a line before its time";
    h.advance(std::chrono::milliseconds(1));
    h.run([](HostServer& s, HostTime t) { s.tick(t); });
    const auto lines = declined_lines();
    ASSERT_EQ(lines.size(), DECLINE_LINES_BURST + 1);
    EXPECT_EQ(lines.back(), fmt::format("{} more offers declined", 1000 - (DECLINE_LINES_BURST - 1)));
}

TEST(ServerTransfers, AFileTheSinkGivesNoPathForIsReportedUnderItsName) {
    auto downloads = std::make_shared<DownloadLog>();
    downloads->no_paths = true;
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    send_whole_file(h, phone, 5, "a.txt", Bytes{1, 2, 3});
    EXPECT_EQ(h.events_of<event::FileReceived>(), (std::vector<event::FileReceived>{{"a.txt", std::nullopt, 5}}));
    const auto logs = h.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "File received: a.txt"), logs.end());
}

TEST(ServerTransfers, AWriteTheSinkRefusesEndsTheDownloadAtTheClientAndDiscardsIt) {
    auto downloads = std::make_shared<DownloadLog>();
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    h.send(phone, proto::FileOffer{8, proto::FileOfferKind::File, 3000, "full.bin"});
    h.events.clear();
    downloads->refuse_writes = true;
    h.send(phone, proto::FileChunk{8, 0, pattern(1100)});
    EXPECT_EQ(phone.received<proto::FileEnd>(), std::vector<proto::FileEnd>{{8}});
    EXPECT_EQ(downloads->discarded, std::vector<std::uint32_t>{8});
    const auto events = transfer_events(h);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, TransferEvent::Type::Failed);
    EXPECT_EQ(transfer_error_text(events[0].error), "couldn't write");
    EXPECT_FALSE(h.server->transfers().transfer_timer_at);
}

TEST(ServerTransfers, FileSendsNeedAnApprovedSessionAndAtMostFourGibibytes) {
    struct Case {
        const char* what;
        bool session;
        std::uint64_t size;
        bool starts;
    };
    const Case cases[] = {
        {"4 GiB exactly", true, 4'294'967'296ull, true},
        {"one byte more", true, 4'294'967'297ull, false},
        {"an empty file", true, 0, true},
        {"no session", false, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        TestPeer phone(addr("192.168.1.20", 5000));
        if (c.session) {
            ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        } else {
            ASSERT_NO_FATAL_FAILURE(h.connect_known(phone));
        }
        phone.forget_received();
        auto log = std::make_shared<ReaderLog>();
        const std::optional<std::uint32_t> id = start_send(h, c.size, "big.bin", log);
        EXPECT_EQ(id.has_value(), c.starts);
        const auto offers = phone.received<proto::FileOffer>();
        if (c.starts) {
            ASSERT_EQ(offers.size(), 1u);  // the offer leaves at once
            EXPECT_EQ(offers[0], (proto::FileOffer{*id, proto::FileOfferKind::File, c.size, "big.bin"}));
            EXPECT_EQ(log->closes, 0);
            EXPECT_EQ(h.server->transfers().transfer_timer_at, std::optional<HostTime>(h.now + 10ms));
        } else {
            EXPECT_TRUE(offers.empty());
            EXPECT_EQ(log->closes, 1);
            EXPECT_FALSE(h.server->transfers().transfer_timer_at);
        }
    }
}

TEST(ServerTransfers, TheTickRunsTheEngineTimersAndTheClientsRoundTripSetsItsDelays) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    auto log = std::make_shared<ReaderLog>();
    ASSERT_TRUE(start_send(h, 5000, "f.bin", log));
    ASSERT_EQ(phone.count<proto::FileOffer>(), 1u);
    // The offer is sent again after 250 ms without an answer, and only by the tick.
    h.advance(240ms);
    h.tick();
    EXPECT_EQ(phone.count<proto::FileOffer>(), 1u);
    h.advance(20ms);
    h.tick();
    EXPECT_EQ(phone.count<proto::FileOffer>(), 2u);
    EXPECT_EQ(h.server->transfers().transfer_timer_at, std::optional<HostTime>(h.now + 10ms));

    EXPECT_EQ(h.server->transfers().engine->round_trip_time(), 50'000'000u);
    proto::ReceiverReport report;
    report.delay_ms = 1;
    report.bytes_received = 0;
    report.rtt_ms = 120;
    h.send(phone, report);
    EXPECT_EQ(h.server->transfers().engine->round_trip_time(), 120'000'000u);
}

// What the host sent to one peer and queued for the application, each with the host time
// of the operation that made it.
struct Timeline {
    std::vector<std::pair<HostTime, proto::WireMessage>> messages;
    std::vector<std::pair<HostTime, TransferEvent>> transfers;
    std::size_t inbox_seen = 0;
    std::size_t events_seen = 0;

    void note(const Harness& h, const TestPeer& p) {
        for (; inbox_seen < p.inbox.size(); ++inbox_seen) messages.emplace_back(h.now, p.inbox[inbox_seen]);
        for (; events_seen < h.events.size(); ++events_seen)
            if (auto* t = std::get_if<event::Transfer>(&h.events[events_seen]))
                transfers.emplace_back(h.now, t->transfer);
    }
    template <class M, class Pred>
    std::vector<HostTime> times_of(Pred&& pred) const {
        std::vector<HostTime> out;
        for (const auto& [at, m] : messages)
            if (auto* x = std::get_if<M>(&m); x && pred(*x)) out.push_back(at);
        return out;
    }
    std::optional<std::pair<HostTime, TransferEvent>> end_of(std::uint32_t id, bool incoming) const {
        for (const auto& [at, e] : transfers)
            if (e.transfer_id == id && e.incoming == incoming && e.type != TransferEvent::Type::Progress)
                return std::make_pair(at, e);
        return std::nullopt;
    }
};

// The receive threads on scripted time: a datagram from `p` every `spacing` (the message
// `next` gives for that time), and in between a tick whenever the server's earliest
// deadline comes first, as a receive thread waking from its time-out, until `end`.
void traffic_until(Harness& h, TestPeer& p, HostTime end, Duration spacing, Timeline& seen,
                   const std::function<proto::WireMessage(HostTime)>& next) {
    HostTime next_datagram = h.now + spacing;
    while (h.now < end) {
        const std::optional<HostTime> deadline = h.server->earliest_deadline();
        if (deadline && *deadline < next_datagram) {
            h.now = std::max(h.now, *deadline);
            h.tick();
        } else {
            h.now = next_datagram;
            h.send(p, next(h.now));
            next_datagram = next_datagram + spacing;
        }
        seen.note(h, p);
    }
}

// Every gap between consecutive times lies in (rule, rule + slack].
void expect_spacing(const std::vector<HostTime>& times, Duration rule, Duration slack, const char* what) {
    SCOPED_TRACE(what);
    for (std::size_t i = 1; i < times.size(); ++i) {
        const Duration gap = elapsed_between(times[i - 1], times[i]);
        EXPECT_GT(gap, rule) << "gap " << i;
        EXPECT_LE(gap, rule + slack) << "gap " << i;
    }
}

TEST(ServerTransfers, DatagramsEveryFourMillisecondsKeepNoTransferTimerFromRunning) {
    auto downloads = std::make_shared<DownloadLog>();
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    phone.forget_received();
    h.events.clear();
    Timeline seen;
    const Duration tick = TRANSFER_TICK_PERIOD;

    // (a) Two incoming transfers, a file and an image, stall after their first chunk.
    const HostTime stalled_at = h.now;
    h.send(phone, proto::FileOffer{41, proto::FileOfferKind::File, 5000, "stalled.bin"});
    h.send(phone, proto::FileChunk{41, 0, pattern(1100)});
    h.send(phone, proto::FileOffer{42, proto::FileOfferKind::InMemory, 5000, "Image.png"});
    h.send(phone, proto::FileChunk{42, 0, pattern(1100)});
    // (b) The host offers a file that the client never answers.
    auto log = std::make_shared<ReaderLog>();
    const std::optional<std::uint32_t> out = start_send(h, 50'000, "unanswered.bin", log);
    ASSERT_TRUE(out);
    const HostTime offered_at = h.now;
    // (c) A file the client sends slowly, one chunk every 200 ms.
    const Bytes slow = pattern(60 * 1100 + 7);
    const std::uint32_t slow_chunks = 61;
    h.send(phone, proto::FileOffer{43, proto::FileOfferKind::File, slow.size(), "slow.bin"});
    seen.note(h, phone);

    std::vector<std::pair<HostTime, std::uint32_t>> chunks_sent;
    std::uint32_t next_chunk = 0;
    HostTime chunk_due = h.now + 200ms;
    HostTime report_due = h.now;
    traffic_until(h, phone, h.now + 45s, 4ms, seen, [&](HostTime t) -> proto::WireMessage {
        if (next_chunk < slow_chunks && t >= chunk_due) {
            chunk_due = t + 200ms;
            chunks_sent.emplace_back(t, next_chunk);
            const std::size_t offset = std::size_t{next_chunk} * 1100;
            const std::size_t n = std::min<std::size_t>(1100, slow.size() - offset);
            return proto::FileChunk{43, next_chunk++,
                                    Bytes(slow.begin() + static_cast<std::ptrdiff_t>(offset),
                                          slow.begin() + static_cast<std::ptrdiff_t>(offset + n))};
        }
        if (t >= report_due) {
            // The client's reports keep the session alive.
            report_due = t + 100ms;
            proto::ReceiverReport report;
            report.client_time = t.as_nanos();
            return report;
        }
        return proto::Ping{};
    });
    ASSERT_TRUE(h.server->session_is(phone.address));

    for (const std::uint32_t id : {41u, 42u}) {
        SCOPED_TRACE(id);
        const auto end = seen.end_of(id, true);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->second.type, TransferEvent::Type::Failed);
        EXPECT_EQ(transfer_error_text(end->second.error), "interrupted");
        const Duration lasted = elapsed_between(stalled_at, end->first);
        EXPECT_GT(lasted, 20s);
        EXPECT_LE(lasted, 20s + tick);
        const auto statuses = seen.times_of<proto::FileStatus>([&](const auto& m) { return m.transfer_id == id; });
        // The acceptance, the chunk's acknowledgement at the next tick, then one each time more
        // than 100 ms have passed without one.
        ASSERT_GE(statuses.size(), 150u);
        EXPECT_EQ(statuses[0], stalled_at);
        EXPECT_LE(elapsed_between(stalled_at, statuses[1]), tick);
        EXPECT_LE(statuses.back(), end->first);
        expect_spacing(std::vector<HostTime>(statuses.begin() + 1, statuses.end()), 100ms, tick,
                       "acknowledgements of a stalled transfer");
        EXPECT_EQ(seen.times_of<proto::FileEnd>([&](const auto& m) { return m.transfer_id == id; }),
                  std::vector<HostTime>{end->first});
    }

    const auto offers = seen.times_of<proto::FileOffer>([&](const auto& m) { return m.transfer_id == *out; });
    const auto offer_end = seen.end_of(*out, false);
    ASSERT_TRUE(offer_end);
    EXPECT_EQ(offer_end->second.type, TransferEvent::Type::Failed);
    EXPECT_EQ(transfer_error_text(offer_end->second.error), "no answer");
    const Duration offer_lasted = elapsed_between(offered_at, offer_end->first);
    EXPECT_GT(offer_lasted, 15s);
    EXPECT_LE(offer_lasted, 15s + tick);
    // The offer, then a resend each time more than 250 ms have passed.
    ASSERT_GE(offers.size(), 55u);
    EXPECT_EQ(offers.front(), offered_at);
    expect_spacing(offers, 250ms, tick, "offer resends");
    EXPECT_LE(offers.back(), offer_end->first);
    EXPECT_EQ(log->closes, 1);

    const auto slow_end = seen.end_of(43, true);
    ASSERT_TRUE(slow_end);
    EXPECT_EQ(slow_end->second.type, TransferEvent::Type::Received);
    EXPECT_EQ(downloads->finished["/downloads/slow.bin"], slow);
    ASSERT_EQ(chunks_sent.size(), slow_chunks);
    const auto slow_statuses = seen.times_of<proto::FileStatus>([](const auto& m) { return m.transfer_id == 43; });
    // Every chunk but the last (whose answer is the final acknowledgement, at once) is
    // acknowledged within one tick, and the acknowledgements never pause longer than the rule.
    for (std::size_t i = 0; i + 1 < chunks_sent.size(); ++i) {
        const HostTime sent = chunks_sent[i].first;
        const auto acked =
            std::find_if(slow_statuses.begin(), slow_statuses.end(), [&](HostTime at) { return at >= sent; });
        ASSERT_NE(acked, slow_statuses.end()) << "chunk " << i;
        EXPECT_LE(elapsed_between(sent, *acked), tick) << "chunk " << i;
    }
    std::vector<HostTime> while_receiving;
    for (HostTime at : slow_statuses)
        if (at < chunks_sent.back().first) while_receiving.push_back(at);
    for (std::size_t i = 1; i < while_receiving.size(); ++i)
        EXPECT_LE(elapsed_between(while_receiving[i - 1], while_receiving[i]), 100ms + tick) << "gap " << i;
    EXPECT_FALSE(h.server->transfers().engine->has_transfers());
    EXPECT_FALSE(h.server->transfers().transfer_timer_at);
}

TEST(ServerTransfers, AnArmedTransferTimerIsNeverMovedLaterByAnEvent) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    auto log = std::make_shared<ReaderLog>();
    ASSERT_TRUE(start_send(h, 5000, "f.bin", log));
    const std::optional<HostTime> armed = h.server->transfers().transfer_timer_at;
    ASSERT_EQ(armed, std::optional<HostTime>(h.now + 10ms));
    // Events before it keep it; an event after it has passed finds it still set (the tick
    // of that event runs the engine and arms the next one from then).
    for (const Duration step : {3ms, 3ms, 3ms}) {
        h.advance(step);
        h.send(phone, proto::Ping{});
        EXPECT_EQ(h.server->transfers().transfer_timer_at, armed);
    }
    h.advance(5ms);
    h.server->handle_datagram(phone.address, phone.seal(proto::Ping{}), h.now);
    EXPECT_EQ(h.server->transfers().transfer_timer_at, armed);
    h.tick();
    EXPECT_EQ(h.server->transfers().transfer_timer_at, std::optional<HostTime>(h.now + 10ms));
}

TEST(ServerTransfers, TheEndOrTakeoverOfASessionFailsItsTransfersRemovesPartialsAndSendsNoFileEnd) {
    struct Case {
        const char* what;
        std::string_view reason;
        int how;  // 0 the client's Goodbye, 1 the host disconnects, 2 another device takes over
    };
    const Case cases[] = {
        {"goodbye", text::REASON_CLIENT_DISCONNECTED, 0},
        {"host disconnects", text::REASON_HOST_DISCONNECTED, 1},
        {"takeover", text::TRANSFERS_CONNECTION_CHANGED, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto downloads = std::make_shared<DownloadLog>();
        Harness h(with_downloads(downloads));
        TestPeer phone(addr("192.168.1.20", 5000), "Phone");
        TestPeer tablet(addr("192.168.1.21", 5001), "Tablet");
        ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        ASSERT_NO_FATAL_FAILURE(h.connect_known(tablet));

        // One transfer each way, both under way.
        h.send(phone, proto::FileOffer{41, proto::FileOfferKind::File, 5000, "half.bin"});
        h.send(phone, proto::FileChunk{41, 0, pattern(1100)});
        ASSERT_EQ(downloads->open.count(41), 1u);
        auto log = std::make_shared<ReaderLog>();
        const std::optional<std::uint32_t> out = start_send(h, 50'000, "out.bin", log);
        ASSERT_TRUE(out);
        phone.forget_received();
        tablet.forget_received();
        h.events.clear();

        if (c.how == 0) {
            h.send(phone, proto::Goodbye{});
        } else if (c.how == 1) {
            h.run([](HostServer& s, HostTime t) { s.disconnect_device_core(t); });
        } else {
            h.send(tablet, basic_request());
            ASSERT_TRUE(h.server->session_is(tablet.address));
        }

        const TransferError why = TransferError::free_text(std::string(c.reason));
        std::vector<std::pair<std::uint32_t, TransferError>> failed;
        for (const auto& e : transfer_events(h))
            if (e.type == TransferEvent::Type::Failed) failed.emplace_back(e.transfer_id, e.error);
        std::sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto expected = std::vector<std::pair<std::uint32_t, TransferError>>{{41, why}, {*out, why}};
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        EXPECT_EQ(failed, expected);
        EXPECT_EQ(downloads->discarded, std::vector<std::uint32_t>{41});
        EXPECT_TRUE(downloads->open.empty());
        EXPECT_TRUE(downloads->finished.empty());
        EXPECT_EQ(log->closes, 1);
        EXPECT_EQ(phone.count<proto::FileEnd>(), 0u);
        EXPECT_EQ(tablet.count<proto::FileEnd>(), 0u);
        EXPECT_FALSE(h.server->transfers().engine->has_transfers());
        EXPECT_FALSE(h.server->transfers().transfer_timer_at);

        // The id of the old session's download is not remembered as completed: a new offer
        // with it is a new transfer.
        TestPeer& now_session = c.how == 2 ? tablet : phone;
        if (c.how != 2) {
            phone.new_ephemeral();  // the old entry is gone: a new handshake
            ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        }
        send_whole_file(h, now_session, 41, "again.bin", pattern(10));
        EXPECT_EQ(downloads->finished.count("/downloads/again.bin"), 1u);
    }
}

// The device's side of empty files on scripted time, as a client following the resend rule
// behaves: each offer again every 250 ms until a status for it arrives. What the host sends
// reaches it `delay` later, and the first final acknowledgement of every fifth file is lost.
struct ResendingDevice {
    struct File {
        std::string name;
        HostTime last_offer;
        bool answered = false;
        int finals_lost = 0;
    };
    Duration delay = 300ms;
    std::map<std::uint32_t, File> files;
    std::vector<std::pair<HostTime, proto::WireMessage>> on_the_way;
    std::size_t inbox_seen = 0;
    std::size_t file_ends = 0;

    void offer_all(Harness& h, TestPeer& p, std::uint32_t first_id, int count) {
        for (int i = 0; i < count; ++i) {
            const std::uint32_t id = first_id + static_cast<std::uint32_t>(i);
            files[id] = File{"empty " + std::to_string(i) + ".txt", h.now};
            h.send(p, proto::FileOffer{id, proto::FileOfferKind::File, 0, files[id].name});
        }
    }
    // One step of 10 ms: what arrives, the resends due, a report now and then, the host's tick.
    void step(Harness& h, TestPeer& p) {
        h.advance(10ms);
        for (; inbox_seen < p.inbox.size(); ++inbox_seen) on_the_way.emplace_back(h.now + delay, p.inbox[inbox_seen]);
        while (!on_the_way.empty() && !(h.now < on_the_way.front().first)) {
            const proto::WireMessage m = std::move(on_the_way.front().second);
            on_the_way.erase(on_the_way.begin());
            if (std::holds_alternative<proto::FileEnd>(m)) ++file_ends;
            const auto* status = std::get_if<proto::FileStatus>(&m);
            if (!status || !files.contains(status->transfer_id)) continue;
            File& f = files[status->transfer_id];
            if (status->transfer_id % 5 == 0 && f.finals_lost++ == 0) continue;
            f.answered = true;
        }
        for (auto& [id, f] : files) {
            if (f.answered || !(elapsed_between(f.last_offer, h.now) > 250ms)) continue;
            f.last_offer = h.now;
            h.send(p, proto::FileOffer{id, proto::FileOfferKind::File, 0, f.name});
        }
        if (h.now.nanos % 100'000'000 == 0) {
            proto::ReceiverReport report;
            report.client_time = h.now.as_nanos();
            h.send(p, report);
        }
        h.tick();
    }
    bool all_answered() const {
        return std::all_of(files.begin(), files.end(), [](const auto& f) { return f.second.answered; });
    }
};

TEST(ServerTransfers, FiveHundredEmptyFilesResentWhileTheirAnswersAreLateLandOnceEach) {
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "the store finishes later" : "the store finishes at once");
        auto downloads = std::make_shared<DownloadLog>();
        downloads->answer_later = later;
        Harness h(with_downloads(downloads));
        TestPeer phone(addr("192.168.1.20", 5000));
        ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        ResendingDevice device;
        device.offer_all(h, phone, 1000, 500);
        const HostTime until = h.now + 20s;
        while (!device.all_answered() && h.now < until) device.step(h, phone);
        EXPECT_TRUE(device.all_answered());
        EXPECT_EQ(downloads->begun.size(), 500u) << "resent offers stored again";
        EXPECT_EQ(downloads->finished.size(), 500u);
        EXPECT_EQ(device.file_ends, 0u);
        EXPECT_EQ(h.events_of<event::FileReceived>().size(), 500u);
    }
}

// What the device receives for one transfer and what the application hears of it, in order.
struct TransferTrace {
    std::vector<std::string> messages;
    std::vector<std::string> events;
};

TransferTrace trace_of(const Harness& h, const TestPeer& p, std::uint32_t id) {
    TransferTrace t;
    for (const auto& m : p.inbox) {
        if (const auto* s = std::get_if<proto::FileStatus>(&m); s && s->transfer_id == id)
            t.messages.push_back(fmt::format("status {} {} {:x}", s->next_missing, s->bitmap_base, s->received_bitmap));
        if (const auto* e = std::get_if<proto::FileEnd>(&m); e && e->transfer_id == id) t.messages.push_back("end");
    }
    for (const auto& e : h.events) {
        if (const auto* l = std::get_if<event::Log>(&e)) t.events.push_back("log " + l->text);
        if (const auto* f = std::get_if<event::FileReceived>(&e); f && f->transfer_id == id)
            t.events.push_back("received " + f->name);
        if (const auto* x = std::get_if<event::Transfer>(&e); x && x->transfer.transfer_id == id)
            t.events.push_back(fmt::format("transfer {} {} {}", static_cast<int>(x->transfer.type),
                                           x->transfer.bytes_done, transfer_error_text(x->transfer.error)));
    }
    return t;
}

// The store ends a file later than it did, on its disk thread: the device and the application
// still get the same messages and events in the same order, for a file that lands and for
// files that fail.
TEST(ServerTransfers, AStoreThatFinishesLaterChangesNoMessageNorEventNorTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(DownloadLog&)> fault;
    };
    const std::vector<Case> cases = {
        {"lands", [](DownloadLog&) {}},
        {"a write is refused", [](DownloadLog& d) { d.refuse_writes = true; }},
        {"the finish fails", [](DownloadLog& d) { d.refuse_finish = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<TransferTrace> at_once;
        for (const bool later : {false, true}) {
            auto downloads = std::make_shared<DownloadLog>();
            downloads->answer_later = later;
            Harness h(with_downloads(downloads));
            TestPeer phone(addr("192.168.1.20", 5000));
            ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
            phone.forget_received();
            h.events.clear();
            const Bytes data = pattern(40 * 1100 + 3);
            h.send(phone, proto::FileOffer{21, proto::FileOfferKind::File, data.size(), "notes.txt"});
            h.advance(10ms);
            h.tick();  // begun
            c.fault(*downloads);
            send_chunks(h, phone, 21, data);
            h.advance(10ms);
            h.tick();  // finished
            TransferTrace trace = trace_of(h, phone, 21);
            EXPECT_FALSE(trace.messages.empty());
            if (!at_once) {
                at_once = std::move(trace);
                continue;
            }
            EXPECT_EQ(trace.messages, at_once->messages);
            EXPECT_EQ(trace.events, at_once->events);
        }
    }
}

// Another device takes the session over while a file of the first is being finished: the file
// lands and is reported as received, and nothing of it is sent to the new device. The first
// device, back, is answered for it from the completed ids.
TEST(ServerTransfers, AFileFinishingWhenTheSessionIsTakenOverLandsAndIsAnsweredToItsDeviceOnly) {
    auto downloads = std::make_shared<DownloadLog>();
    downloads->answer_later = true;
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000), "Phone");
    TestPeer tablet(addr("192.168.1.21", 5001), "Tablet");
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    ASSERT_NO_FATAL_FAILURE(h.connect_known(tablet));
    h.send(phone, proto::FileOffer{31, proto::FileOfferKind::File, 1100, "tk.bin"});
    h.advance(10ms);
    h.tick();
    downloads->hold_outcomes = true;  // the disk is slow to finish it
    h.send(phone, proto::FileChunk{31, 0, pattern(1100)});
    h.send(tablet, basic_request());
    ASSERT_TRUE(h.server->session_is(tablet.address));
    phone.forget_received();
    tablet.forget_received();
    h.events.clear();
    downloads->hold_outcomes = false;
    h.advance(10ms);
    h.tick();
    EXPECT_EQ(h.events_of<event::FileReceived>(),
              (std::vector<event::FileReceived>{{"tk.bin", std::string("/downloads/tk.bin"), 31}}));
    EXPECT_EQ(tablet.count<proto::FileStatus>() + tablet.count<proto::FileEnd>(), 0u);
    EXPECT_EQ(phone.count<proto::FileStatus>(), 0u);
    // The phone comes back from a new port and takes the session; its late offer and chunk.
    TestPeer back = twin_of(phone, addr("192.168.1.20", 5002));
    ASSERT_NO_FATAL_FAILURE(h.start_session(back));
    back.forget_received();
    h.send(back, proto::FileOffer{31, proto::FileOfferKind::File, 1100, "tk.bin"});
    h.send(back, proto::FileChunk{31, 0, pattern(1100)});
    EXPECT_EQ(back.received<proto::FileStatus>(), (std::vector<proto::FileStatus>{{31, 1, 0, 0}, {31, 1, 0, 0}}));
    EXPECT_EQ(downloads->begun, std::vector<std::uint32_t>{31});
    EXPECT_EQ(downloads->landed, std::vector<std::string>{"/downloads/tk.bin"});
}

TEST(ServerTransfers, TransferMessagesOfAnotherPeerChangeNothing) {
    auto downloads = std::make_shared<DownloadLog>();
    Harness h(with_downloads(downloads));
    TestPeer phone(addr("192.168.1.20", 5000), "Phone");
    TestPeer tablet(addr("192.168.1.21", 5001), "Tablet");
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    ASSERT_NO_FATAL_FAILURE(h.connect_known(tablet));
    auto log = std::make_shared<ReaderLog>();
    const std::optional<std::uint32_t> out = start_send(h, 5000, "out.bin", log);
    ASSERT_TRUE(out);
    h.events.clear();
    tablet.forget_received();

    h.send(tablet, proto::FileOffer{9, proto::FileOfferKind::File, 10, "x.bin"});
    h.send(tablet, proto::FileChunk{9, 0, pattern(10)});
    h.send(tablet, proto::FileStatus{*out, 5, 0, 0x1F});  // would acknowledge five chunks
    h.send(tablet, proto::FileEnd{*out});                 // would cancel the phone's transfer

    EXPECT_TRUE(downloads->begun.empty());
    EXPECT_EQ(tablet.count<proto::FileStatus>(), 0u);
    ASSERT_EQ(h.server->transfers().engine->outgoing().size(), 1u);
    const auto& t = h.server->transfers().engine->outgoing().at(*out);
    EXPECT_FALSE(t.accepted);
    EXPECT_EQ(t.acknowledged_count, 0u);
    EXPECT_TRUE(transfer_events(h).empty());
}

}  // namespace
}  // namespace sv::host::testing
