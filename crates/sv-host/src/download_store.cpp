#include "sv-host/download_store.hpp"

#include <fmt/format.h>

#include <limits>

#include "sv-platform/path_text.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-proto/bytes.hpp"
#include "sv-transfer/names.hpp"

namespace sv::host {

using transfer::TransferErrorKind;

std::string partial_file_name(std::uint32_t transfer_id) { return fmt::format(".sorvala-{}.partial", transfer_id); }

bool is_partial_file_name(std::string_view name) {
    constexpr std::string_view prefix = ".sorvala-", suffix = ".partial";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::filesystem::path unique_destination_path(const std::filesystem::path& folder, const std::string& name,
                                              std::uint32_t attempt) {
    if (attempt <= 1) return folder / platform::utf8_to_path(name);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return folder / platform::utf8_to_path(fmt::format("{} {}", name, attempt));
    return folder / platform::utf8_to_path(fmt::format("{} {}.{}", name.substr(0, dot), attempt, name.substr(dot + 1)));
}

DownloadStore::DownloadStore(std::filesystem::path folder, FreeSpaceQuery free_space, platform::FileOps ops)
    : folder_(std::move(folder)), free_space_(std::move(free_space)), ops_(std::move(ops)) {
    if (free_space_) free_bytes_ = free_space_(folder_);
    // No transfer is open yet, so every temporary file here is a leftover.
    if (auto names = ops_.list(folder_))
        for (const std::string& name : *names)
            if (is_partial_file_name(name)) (void)ops_.remove(folder_ / platform::utf8_to_path(name));
    try {
        disk_ = std::thread([this] {
            platform::set_current_thread_name("sv-host-disk");
            disk_main();
        });
    } catch (const std::system_error&) {
        // Without the thread every job runs on the caller's thread as it is queued.
    }
}

DownloadStore::~DownloadStore() {
    {
        std::lock_guard lock(mutex_);
        for (auto* map : {&open_, &finishing_})
            for (auto& [id, open] : *map) drop_locked(open);
        stop_ = true;
    }
    work_.notify_all();
    if (disk_.joinable()) disk_.join();
}

std::size_t DownloadStore::peak_queued_bytes() const {
    std::lock_guard lock(mutex_);
    return peak_queued_bytes_;
}

bool DownloadStore::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return jobs_.empty() && !running_; });
}

// ---------------------------------------------------------------- the server's thread

void DownloadStore::push_locked(Job job) {
    queued_bytes_ += job.block.bytes.size();
    peak_queued_bytes_ = std::max(peak_queued_bytes_, queued_bytes_);
    jobs_.push_back(std::move(job));
    if (disk_.joinable()) {
        work_.notify_one();
        return;
    }
    // No disk thread: the jobs run here, in order.
    while (!jobs_.empty()) {
        Job next = std::move(jobs_.front());
        jobs_.pop_front();
        run_job_locked(next);
    }
}

bool DownloadStore::submit(Open& open, const std::shared_ptr<Open>& shared, bool always) {
    if (open.gathering.bytes.empty()) return true;
    std::lock_guard lock(mutex_);
    if (!always && queued_bytes_ >= DOWNLOAD_QUEUED_BYTES_MAX) return false;
    std::vector<std::uint8_t> next;
    if (!spare_blocks_.empty()) {
        next = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
    }
    Job job{Job::Kind::Write, shared, Block{open.gathering.offset, std::move(open.gathering.bytes)}};
    open.gathering.bytes = std::move(next);
    push_locked(std::move(job));
    return true;
}

void DownloadStore::drop_locked(const std::shared_ptr<Open>& open) {
    open->dropped = true;
    // An outcome not collected yet goes with it; a file its finish put in place is deleted.
    bool landed = false;
    std::erase_if(posted_, [&](const Posted& p) {
        if (p.open != open) return false;
        landed = landed || (p.outcome.step == SinkOutcome::Step::Finish && p.outcome.ok);
        return true;
    });
    if (landed) push_locked(Job{Job::Kind::DeleteLanded, open, {}});
    push_locked(Job{Job::Kind::Drop, open, {}});
}

bool DownloadStore::has_room(std::uint64_t size) {
    std::optional<std::uint64_t> free;
    {
        std::lock_guard lock(mutex_);
        free = free_bytes_;
        if (free_space_ && !free_space_asked_) {
            free_space_asked_ = true;
            push_locked(Job{Job::Kind::FreeSpace, nullptr, {}});
        }
    }
    if (!free) return true;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t needed = size > max - DOWNLOAD_RESERVE_BYTES ? max : size + DOWNLOAD_RESERVE_BYTES;
    return *free >= needed;
}

SinkStatus DownloadStore::begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t,
                                std::uint64_t declared_size) {
    if (!transfer::is_plain_file_name(file_name)) return SinkStatus::Failed;
    finished_.erase(transfer_id);
    discard(transfer_id);
    auto open = std::make_shared<Open>();
    open->id = transfer_id;
    open->temporary = folder_ / platform::utf8_to_path(partial_file_name(transfer_id));
    open->name = file_name;
    open->declared_size = declared_size;
    open_.emplace(transfer_id, open);
    std::lock_guard lock(mutex_);
    push_locked(Job{Job::Kind::Create, std::move(open), {}});
    return SinkStatus::Pending;
}

WriteStatus DownloadStore::write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) {
    const auto it = open_.find(transfer_id);
    if (it == open_.end()) return WriteStatus::Failed;
    Open& open = *it->second;
    if (offset > open.declared_size || bytes.size() > open.declared_size - offset) return WriteStatus::Failed;
    if (open.failed.load()) return WriteStatus::Failed;
    Block& gathering = open.gathering;
    // A block is handed over before it would outgrow its buffer, and where the bytes stop
    // following on.
    if (!gathering.bytes.empty() && (offset != gathering.offset + gathering.bytes.size() ||
                                     gathering.bytes.size() + bytes.size() > DOWNLOAD_WRITE_BLOCK)) {
        if (!submit(open, it->second, false)) return WriteStatus::Busy;
    }
    // The bytes that complete the file go to the disk thread at once, so they need its room.
    const bool completes = open.taken + bytes.size() >= open.declared_size;
    if (completes) {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ >= DOWNLOAD_QUEUED_BYTES_MAX) return WriteStatus::Busy;
    }
    // A whole block's buffer only once the bytes run on: chunks out of order go one by one.
    if (gathering.bytes.empty())
        gathering.offset = offset;
    else if (gathering.bytes.capacity() < DOWNLOAD_WRITE_BLOCK)
        gathering.bytes.reserve(DOWNLOAD_WRITE_BLOCK);
    gathering.bytes.insert(gathering.bytes.end(), bytes.begin(), bytes.end());
    open.taken += bytes.size();
    // A full block without room waits here for the next write, which is then not taken.
    if (gathering.bytes.size() >= DOWNLOAD_WRITE_BLOCK || completes) (void)submit(open, it->second, completes);
    return WriteStatus::Written;
}

FinishResult DownloadStore::finish(std::uint32_t transfer_id) {
    auto node = open_.extract(transfer_id);
    if (node.empty()) return FinishResult::failed();
    std::shared_ptr<Open> open = std::move(node.mapped());
    (void)submit(*open, open, true);
    finishing_[transfer_id] = open;
    std::lock_guard lock(mutex_);
    push_locked(Job{Job::Kind::Finish, std::move(open), {}});
    return FinishResult::pending();
}

void DownloadStore::discard(std::uint32_t transfer_id) {
    for (auto* map : {&open_, &finishing_}) {
        auto node = map->extract(transfer_id);
        if (node.empty()) continue;
        std::lock_guard lock(mutex_);
        drop_locked(node.mapped());
    }
}

std::optional<std::string> DownloadStore::finished_path(std::uint32_t transfer_id) {
    const auto it = finished_.find(transfer_id);
    if (it == finished_.end()) return std::nullopt;
    const std::string text = platform::path_to_utf8(it->second);
    return proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void DownloadStore::take_outcomes(std::vector<SinkOutcome>& out) {
    std::vector<Posted> posted;
    {
        std::lock_guard lock(mutex_);
        posted.swap(posted_);
    }
    for (Posted& p : posted) {
        const std::uint32_t id = p.outcome.transfer_id;
        auto& map = p.outcome.step == SinkOutcome::Step::Begin ? open_ : finishing_;
        // A begin that failed and every finish end the store's part; a begun file stays open.
        if (auto it = map.find(id);
            it != map.end() && it->second == p.open && (p.outcome.step == SinkOutcome::Step::Finish || !p.outcome.ok))
            map.erase(it);
        if (p.outcome.step == SinkOutcome::Step::Finish && p.outcome.ok) {
            if (finished_.size() > FINISHED_REMEMBERED) finished_.clear();
            finished_[id] = p.open->landed;
        }
        out.push_back(p.outcome);
    }
}

// ---------------------------------------------------------------- the disk thread

void DownloadStore::disk_main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        run_job_locked(job);
        running_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

void DownloadStore::run_job_locked(Job& job) {
    mutex_.unlock();
    run(job);
    mutex_.lock();
    queued_bytes_ -= job.block.bytes.size();
    if (job.block.bytes.capacity() >= DOWNLOAD_WRITE_BLOCK &&
        spare_blocks_.size() < DOWNLOAD_QUEUED_BYTES_MAX / DOWNLOAD_WRITE_BLOCK) {
        job.block.bytes.clear();
        spare_blocks_.push_back(std::move(job.block.bytes));
    }
    if (!landed_.empty() && !defer_folder_flush_locked()) {
        mutex_.unlock();
        report_landed();
        mutex_.lock();
    }
}

bool DownloadStore::defer_folder_flush_locked() const {
    // Files landing one after another (a folder of small files) share one flush of the folder,
    // while the jobs between them are the quick ones of other files' starts and ends; none
    // waits behind the writing of a file, and a batch stays small.
    if (jobs_.empty() || landed_.size() >= LANDED_PER_FOLDER_FLUSH_MAX) return false;
    const Job::Kind next = jobs_.front().kind;
    return next == Job::Kind::Finish || next == Job::Kind::Create;
}

void DownloadStore::run(Job& job) {
    if (job.kind == Job::Kind::FreeSpace) {
        const std::optional<std::uint64_t> free = free_space_(folder_);
        std::lock_guard lock(mutex_);
        free_bytes_ = free;
        free_space_asked_ = false;
        return;
    }
    Open& open = *job.open;
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        dropped = open.dropped;
    }
    switch (job.kind) {
        case Job::Kind::Create:
            if (!dropped) create(job.open);
            return;
        case Job::Kind::Write:
            if (dropped || open.failed.load()) return;
            if (!write_block(open, job.block)) open.failed = true;
            return;
        case Job::Kind::Finish:
            if (!dropped) {
                if (finish_on_disk(job.open)) landed_.push_back(job.open);
                return;
            }
            [[fallthrough]];
        case Job::Kind::Drop:
            open.file.close();
            (void)ops_.remove(open.temporary);
            return;
        case Job::Kind::DeleteLanded:
            if (!open.landed.empty()) (void)ops_.remove(open.landed);
            return;
        case Job::Kind::FreeSpace:
            return;
    }
}

void DownloadStore::create(const std::shared_ptr<Open>& shared) {
    Open& open = *shared;
    bool ok = ops_.create_folders(folder_).has_value();
    if (ok) {
        // The name is predictable: whatever stands there (a link planted by someone else too)
        // goes, and the file is made new, never opened through a link.
        (void)ops_.remove(open.temporary);
        auto file = ops_.create_new(open.temporary);
        ok = file.has_value();
        if (ok) open.file = std::move(*file);
    }
    if (!ok) open.failed = true;
    post(shared, SinkOutcome{open.id, SinkOutcome::Step::Begin, ok, 0, {}});
}

bool DownloadStore::write_block(Open& open, const Block& block) {
    if (!open.file.is_open() || !ops_.write_at(open.file, block.offset, block.bytes)) return false;
    open.unflushed += block.bytes.size();
    if (open.unflushed < DOWNLOAD_FLUSH_EVERY) return true;
    open.unflushed = 0;
    return ops_.flush(open.file).has_value();
}

bool DownloadStore::finish_on_disk(const std::shared_ptr<Open>& shared) {
    Open& open = *shared;
    const auto failed = [&](TransferErrorKind why) {
        open.file.close();
        (void)ops_.remove(open.temporary);
        post(shared, SinkOutcome{open.id, SinkOutcome::Step::Finish, false, 0, why});
        return false;
    };
    if (open.failed.load() || !open.file.is_open()) return failed(TransferErrorKind::CouldNotWrite);
    if (open.unflushed > 0 && !ops_.flush(open.file)) return failed(TransferErrorKind::CouldNotWrite);
    const auto facts = ops_.facts(open.file);
    if (!facts || facts->size != open.declared_size) return failed(TransferErrorKind::Incomplete);
    open.file.close();
    auto destination = move_to_free_name(open);
    if (!destination) return failed(TransferErrorKind::Incomplete);
    open.landed = std::move(*destination);
    return true;
}

void DownloadStore::report_landed() {
    // Until the folder is on the disk the move may not survive a power cut: no file is
    // reported (and acknowledged to its sender) before.
    const bool durable = ops_.flush_folder(folder_).has_value();
    std::vector<std::shared_ptr<Open>> landed;
    landed.swap(landed_);
    for (const auto& open : landed) {
        if (!durable) {
            (void)ops_.remove(open->landed);
            post(open, SinkOutcome{open->id, SinkOutcome::Step::Finish, false, 0, TransferErrorKind::CouldNotWrite});
            continue;
        }
        // Discarded while it landed: what it put in place goes.
        if (!post(open, SinkOutcome{open->id, SinkOutcome::Step::Finish, true, open->declared_size, {}}))
            (void)ops_.remove(open->landed);
    }
}

bool DownloadStore::post(const std::shared_ptr<Open>& open, SinkOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (open->dropped) return false;
    posted_.push_back(Posted{open, outcome});
    return true;
}

std::optional<std::filesystem::path> DownloadStore::move_to_free_name(const Open& open) {
    // The name itself, then its numbers from the one after the number its last file got,
    // going round to " 2" after the last (names freed since). Searching from " 2" every time
    // cost a move attempt per file already there. Once every number of a name was found
    // taken, later files of it try a few numbers each, from where the last one stopped. Each
    // attempt is the move itself, which never replaces: no name is checked first and then
    // taken. A move that fails otherwise is tried again after a while, a few times.
    bool failed = false;
    const auto move_to = [&](std::uint32_t attempt) -> std::optional<std::filesystem::path> {
        std::filesystem::path destination = unique_destination_path(folder_, open.name, attempt);
        auto wait = DOWNLOAD_MOVE_FIRST_WAIT;
        for (int tries = 1;; ++tries) {
            const auto moved = ops_.move_no_replace(open.temporary, destination);
            if (moved) return destination;
            if (moved.error().already_exists) return std::nullopt;
            if (tries >= DOWNLOAD_MOVE_TRIES) break;
            std::this_thread::sleep_for(wait);
            wait *= 2;
        }
        failed = true;
        return std::nullopt;
    };
    if (auto destination = move_to(1)) return destination;
    if (failed) return std::nullopt;

    if (next_numbers_.size() >= NEXT_NUMBERS_REMEMBERED && !next_numbers_.contains(open.name)) next_numbers_.clear();
    NextNumber& next = next_numbers_[open.name];
    const std::uint32_t numbers = DESTINATION_ATTEMPTS_MAX - 1;  // " 2" to " 9999"
    const std::uint32_t tries = next.all_taken ? TAKEN_NAME_TRIES : numbers;
    for (std::uint32_t i = 0; i < tries && !failed; ++i) {
        const std::uint32_t attempt = next.number;
        next.number = attempt == DESTINATION_ATTEMPTS_MAX ? 2 : attempt + 1;
        if (auto destination = move_to(attempt)) {
            next.all_taken = false;
            return destination;
        }
    }
    if (!failed && tries == numbers) next.all_taken = true;
    return std::nullopt;
}

}  // namespace sv::host
