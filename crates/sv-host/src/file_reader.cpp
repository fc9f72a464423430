#include "sv-host/file_reader.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "sv-platform/path_text.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-proto/bytes.hpp"

namespace sv::host {

struct OpenFileReader::State {
    using Clock = std::chrono::steady_clock;
    enum class Stage : std::uint8_t { Empty, Reading, Read, Failed };
    struct Block {
        std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
        Stage stage = Stage::Empty;
        std::uint64_t used = 0;           // when last asked for, for the choice of a block to reuse
        std::vector<std::uint8_t> bytes;  // while Reading, the reading thread's alone
        Clock::time_point asked{};        // when its read was asked for
        transfer::TransferErrorKind error = transfer::TransferErrorKind::FileChanged;  // Failed: why
    };

    std::mutex mutex;
    std::condition_variable work;  // a block to read, or closed
    platform::File file;
    std::uint64_t size = 0;
    std::chrono::milliseconds stuck_after{};
    bool closed = false;
    bool thread_started = false;
    bool no_thread = false;  // none could be started: ranges are read where they are asked for
    int reading = 0;         // reads under way without the mutex; the file is closed once none is
    std::uint64_t uses = 0;
    std::array<Block, READ_AHEAD_BLOCKS_KEPT> blocks;
    std::deque<std::size_t> requests;  // blocks to read, in the order asked
    transfer::TransferErrorKind failure = transfer::TransferErrorKind::FileChanged;

    std::uint64_t block_count() const { return (size + READ_AHEAD_BLOCK - 1) / READ_AHEAD_BLOCK; }
    Block* find(std::uint64_t index) {
        for (Block& b : blocks)
            if (b.stage != Stage::Empty && b.index == index) return &b;
        return nullptr;
    }
    void close_when_idle() {
        if (closed && reading == 0) file.close();
    }
    bool stalled(const Block& b, Clock::time_point now) const {
        return b.stage == Stage::Reading && now - b.asked > stuck_after;
    }

    // Reads the whole range at `offset` on the calling thread, the file's size checked
    // first; the mutex is held on entry and exit, not during the read. Why it failed, if it did.
    std::optional<transfer::TransferErrorKind> read_here(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                                                         std::span<std::uint8_t> out) {
        ++reading;
        lock.unlock();
        std::optional<transfer::TransferErrorKind> why;
        // A file that changed size since it was chosen is not the file the client was offered.
        const auto facts = platform::open_file_facts(file);
        if (!facts) {
            why = transfer::TransferErrorKind::CouldNotRead;
        } else if (facts->size != size) {
            why = transfer::TransferErrorKind::FileChanged;
        } else {
            const auto got = platform::read_file_at(file, offset, out);
            if (!got)
                why = transfer::TransferErrorKind::CouldNotRead;
            else if (*got != out.size())
                why = transfer::TransferErrorKind::FileChanged;  // it ended early: cut meanwhile
        }
        lock.lock();
        --reading;
        close_when_idle();
        return why;
    }

    // The file's own reading thread: the blocks asked for, one after another, until the reader
    // is closed. A read that never comes back keeps this thread, and this file, alone.
    static void read_ahead(const std::shared_ptr<State>& state) {
        platform::set_current_thread_name("sv-host-read");
        State& s = *state;
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.work.wait(lock, [&] { return s.closed || !s.requests.empty(); });
            if (s.closed) break;
            const std::size_t slot = s.requests.front();
            s.requests.pop_front();
            Block& block = s.blocks[slot];
            const std::uint64_t offset = block.index * READ_AHEAD_BLOCK;
            block.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(READ_AHEAD_BLOCK, s.size - offset)));
            const auto why = s.read_here(lock, offset, block.bytes);
            if (s.closed) break;
            block.stage = why ? Stage::Failed : Stage::Read;
            if (why) block.error = *why;
        }
        for (Block& b : s.blocks)
            if (b.stage == Stage::Reading) b = Block{};
        s.close_when_idle();
    }
};

OpenFileReader::OpenFileReader(platform::File file, std::uint64_t size, std::chrono::milliseconds stuck_after)
    : state_(std::make_shared<State>()), size_(size) {
    state_->file = std::move(file);
    state_->size = size;
    state_->stuck_after = stuck_after;
}

OpenFileReader::~OpenFileReader() { close(); }

void OpenFileReader::close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->requests.clear();
        for (State::Block& b : state_->blocks)
            if (b.stage != State::Stage::Reading) b = State::Block{};
        state_->close_when_idle();
    }
    state_->work.notify_all();
}

transfer::TransferErrorKind OpenFileReader::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

bool OpenFileReader::ready(std::uint64_t offset, std::size_t length) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // What read_at will refuse, or read where it is asked, answers now.
    if (s.no_thread || s.closed || length == 0 || offset > size_ || length > size_ - offset) return true;
    if (!s.thread_started) {
        try {
            std::thread([state = state_] { State::read_ahead(state); }).detach();
            s.thread_started = true;
        } catch (const std::system_error&) {
            s.no_thread = true;
            return true;
        }
    }
    const auto now = State::Clock::now();
    const std::uint64_t first = offset / READ_AHEAD_BLOCK, last = (offset + length - 1) / READ_AHEAD_BLOCK;
    bool stuck = false;
    const auto want = [&](std::uint64_t index) {
        if (State::Block* b = s.find(index)) {
            b->used = ++s.uses;
            // A read that has not come back in time answers now: read_at then fails.
            if (s.stalled(*b, now)) stuck = true;
            return b->stage != State::Stage::Reading;
        }
        // A free block, else the one asked for longest ago, other than those of this range.
        State::Block* reuse = nullptr;
        for (State::Block& b : s.blocks) {
            if (b.stage == State::Stage::Reading ||
                (b.stage != State::Stage::Empty && b.index >= first && b.index <= last))
                continue;
            if (!reuse || b.stage == State::Stage::Empty ||
                (reuse->stage != State::Stage::Empty && b.used < reuse->used))
                reuse = &b;
        }
        if (reuse) {
            reuse->index = index;
            reuse->stage = State::Stage::Reading;
            reuse->used = ++s.uses;
            reuse->asked = now;
            s.requests.push_back(static_cast<std::size_t>(reuse - s.blocks.data()));
            s.work.notify_one();
        }
        return false;
    };
    bool all = true;
    for (std::uint64_t index = first; index <= last; ++index) all = want(index) && all;
    // The next block is read while this one is sent.
    if (last + 1 < s.block_count() && !s.find(last + 1)) (void)want(last + 1);
    return all || stuck;
}

bool OpenFileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.closed) return false;
    if (offset > std::numeric_limits<std::uint64_t>::max() - out.size() || offset + out.size() > size_) return false;
    if (!out.empty()) {
        const auto now = State::Clock::now();
        const std::uint64_t first = offset / READ_AHEAD_BLOCK, last = (offset + out.size() - 1) / READ_AHEAD_BLOCK;
        bool cached = true;
        for (std::uint64_t index = first; index <= last && cached; ++index) {
            const State::Block* b = s.find(index);
            if (b && b->stage == State::Stage::Failed) {
                s.failure = b->error;
                return false;
            }
            if (b && s.stalled(*b, now)) {
                s.failure = transfer::TransferErrorKind::CouldNotRead;
                return false;
            }
            cached = b && b->stage == State::Stage::Read;
        }
        if (cached) {
            std::size_t done = 0;
            for (std::uint64_t index = first; index <= last; ++index) {
                const State::Block& b = *s.find(index);
                const std::uint64_t at = offset + done - index * READ_AHEAD_BLOCK;
                const std::size_t n = std::min<std::size_t>(out.size() - done, b.bytes.size() - at);
                std::copy_n(b.bytes.begin() + static_cast<std::ptrdiff_t>(at), n,
                            out.begin() + static_cast<std::ptrdiff_t>(done));
                done += n;
            }
            return true;
        }
    }
    const auto why = s.read_here(lock, offset, out);
    if (why) s.failure = *why;
    return !why;
}

sv::expected<FileToSend, platform::FileError> open_file_for_sending(const std::filesystem::path& path) {
    auto file = platform::open_file_for_reading(path);
    if (!file) return sv::unexpected(std::move(file.error()));
    const auto facts = platform::open_file_facts(*file);
    if (!facts) return sv::unexpected(facts.error());
    const bool surrogate = facts->reparse_tag && (*facts->reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE) != 0;
    if (facts->directory || surrogate || !facts->regular)
        return sv::unexpected(platform::FileError{.text = "not a file"});
    FileToSend sent;
    sent.size = facts->size;
    sent.reader = std::make_unique<OpenFileReader>(std::move(*file), sent.size);
    const std::string last = platform::path_to_utf8(path.filename());
    sent.name = last.empty()
                    ? std::string("File")
                    : proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(last.data()), last.size()});
    return sent;
}

}  // namespace sv::host
