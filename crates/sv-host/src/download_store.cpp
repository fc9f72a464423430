#include "sv-host/download_store.hpp"

#include <fmt/format.h>

#include <limits>

#include "sv-platform/path_text.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-proto/bytes.hpp"
#include "sv-transfer/names.hpp"

namespace sv::host {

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
    // No transfer is open yet, so every temporary file here is a leftover.
    if (auto names = ops_.list(folder_))
        for (const std::string& name : *names)
            if (is_partial_file_name(name)) (void)ops_.remove(folder_ / platform::utf8_to_path(name));
    try {
        writer_ = std::thread([this] {
            platform::set_current_thread_name("sv-host-disk");
            writer_main();
        });
    } catch (const std::system_error&) {
        // Without the thread every block is written on the caller's thread.
    }
}

DownloadStore::~DownloadStore() {
    for (auto& [id, open] : open_) drop(*open);
    {
        std::lock_guard lock(writer_mutex_);
        writer_stop_ = true;
    }
    writer_work_.notify_all();
    if (writer_.joinable()) writer_.join();
}

bool DownloadStore::write_block(Open& open, const Block& block) {
    if (!ops_.write_at(open.file, block.offset, block.bytes)) return false;
    open.unflushed += block.bytes.size();
    if (open.unflushed < DOWNLOAD_FLUSH_EVERY) return true;
    open.unflushed = 0;
    return ops_.flush(open.file).has_value();
}

void DownloadStore::writer_main() {
    std::unique_lock lock(writer_mutex_);
    for (;;) {
        writer_work_.wait(lock, [&] { return writer_stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        Open& open = *job.open;
        if (!open.failed) {
            lock.unlock();
            const bool wrote = write_block(open, job.block);
            lock.lock();
            if (!wrote) open.failed = true;
        }
        --open.queued;
        job.block.bytes.clear();
        if (spare_blocks_.size() < DOWNLOAD_BLOCKS_QUEUED_MAX) spare_blocks_.push_back(std::move(job.block.bytes));
        writer_done_.notify_all();
    }
}

void DownloadStore::submit(Open& open) {
    if (open.gathering.bytes.empty()) return;
    if (!writer_.joinable()) {
        if (!open.failed && !write_block(open, open.gathering)) open.failed = true;
        open.gathering.bytes.clear();
        return;
    }
    std::unique_lock lock(writer_mutex_);
    // A disk slower than the network for long holds the sender back here, with bounded memory.
    writer_done_.wait(lock, [&] { return jobs_.size() < DOWNLOAD_BLOCKS_QUEUED_MAX; });
    std::vector<std::uint8_t> next;
    if (!spare_blocks_.empty()) {
        next = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
    }
    ++open.queued;
    jobs_.push_back(Job{&open, Block{open.gathering.offset, std::move(open.gathering.bytes)}});
    open.gathering.bytes = std::move(next);
    lock.unlock();
    writer_work_.notify_one();
}

bool DownloadStore::settle(Open& open) {
    submit(open);
    std::unique_lock lock(writer_mutex_);
    writer_done_.wait(lock, [&] { return open.queued == 0; });
    return !open.failed;
}

void DownloadStore::drop(Open& open) {
    {
        // The writer's blocks of the file are skipped, and the file is closed only once it
        // has let go of them.
        std::unique_lock lock(writer_mutex_);
        open.failed = true;
        writer_done_.wait(lock, [&] { return open.queued == 0; });
    }
    open.file.close();
    (void)ops_.remove(open.temporary);
}

bool DownloadStore::has_room(std::uint64_t size) {
    const std::optional<std::uint64_t> free = free_space_ ? free_space_(folder_) : std::nullopt;
    if (!free) return true;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t needed = size > max - DOWNLOAD_RESERVE_BYTES ? max : size + DOWNLOAD_RESERVE_BYTES;
    return *free >= needed;
}

bool DownloadStore::begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t,
                          std::uint64_t declared_size) {
    if (!transfer::is_plain_file_name(file_name)) return false;
    finished_.erase(transfer_id);
    if (auto old = open_.find(transfer_id); old != open_.end()) {
        drop(*old->second);
        open_.erase(old);
    }
    if (!ops_.create_folders(folder_)) return false;
    const std::filesystem::path temporary = folder_ / platform::utf8_to_path(partial_file_name(transfer_id));
    // The name is predictable: whatever stands there (a link planted by someone else too)
    // goes, and the file is made new, never opened through a link.
    (void)ops_.remove(temporary);
    auto file = ops_.create_new(temporary);
    if (!file) return false;
    auto open = std::make_unique<Open>();
    open->temporary = temporary;
    open->name = file_name;
    open->file = std::move(*file);
    open->declared_size = declared_size;
    open_.emplace(transfer_id, std::move(open));
    return true;
}

bool DownloadStore::write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) {
    const auto it = open_.find(transfer_id);
    if (it == open_.end()) return false;
    Open& open = *it->second;
    if (offset > open.declared_size || bytes.size() > open.declared_size - offset) return false;
    {
        std::lock_guard lock(writer_mutex_);
        if (open.failed) return false;
    }
    Block& gathering = open.gathering;
    // A block is handed over before it would outgrow its buffer, and where the bytes stop
    // following on.
    if (!gathering.bytes.empty() && (offset != gathering.offset + gathering.bytes.size() ||
                                     gathering.bytes.size() + bytes.size() > DOWNLOAD_WRITE_BLOCK))
        submit(open);
    // A whole block's buffer only once the bytes run on: chunks out of order go one by one.
    if (gathering.bytes.empty())
        gathering.offset = offset;
    else if (gathering.bytes.capacity() < DOWNLOAD_WRITE_BLOCK)
        gathering.bytes.reserve(DOWNLOAD_WRITE_BLOCK);
    gathering.bytes.insert(gathering.bytes.end(), bytes.begin(), bytes.end());
    if (gathering.bytes.size() >= DOWNLOAD_WRITE_BLOCK) submit(open);
    open.taken += bytes.size();
    // The write that completes the file reports how the disk took all of it.
    if (open.taken >= open.declared_size) return settle(open);
    return true;
}

std::pair<bool, std::uint64_t> DownloadStore::finish(std::uint32_t transfer_id) {
    auto node = open_.extract(transfer_id);
    if (node.empty()) return {false, 0};
    Open& open = *node.mapped();
    const auto failed = [&]() -> std::pair<bool, std::uint64_t> {
        drop(open);
        return {false, 0};
    };
    if (!settle(open)) return failed();
    if (!ops_.flush(open.file)) return failed();
    const auto facts = ops_.facts(open.file);
    if (!facts || facts->size != open.declared_size) return failed();
    open.file.close();
    auto destination = move_to_free_name(open);
    if (!destination) return failed();
    if (finished_.size() > FINISHED_REMEMBERED) finished_.clear();
    finished_[transfer_id] = std::move(*destination);
    return {true, facts->size};
}

std::optional<std::filesystem::path> DownloadStore::move_to_free_name(const Open& open) {
    // The name itself, then its numbers from the one after the number its last file got,
    // going round to " 2" after the last (names freed since). Searching from " 2" every time
    // cost a move attempt per file already there, all under the server's lock. Once every
    // number of a name was found taken, later files of it try a few numbers each, from where
    // the last one stopped. Each attempt is the move itself, which never replaces: no name is
    // checked first and then taken.
    bool failed = false;
    const auto move_to = [&](std::uint32_t attempt) -> std::optional<std::filesystem::path> {
        std::filesystem::path destination = unique_destination_path(folder_, open.name, attempt);
        const auto moved = ops_.move_no_replace(open.temporary, destination);
        if (moved) return destination;
        if (!moved.error().already_exists) failed = true;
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

void DownloadStore::discard(std::uint32_t transfer_id) {
    auto node = open_.extract(transfer_id);
    if (!node.empty()) drop(*node.mapped());
}

std::optional<std::string> DownloadStore::finished_path(std::uint32_t transfer_id) {
    const auto it = finished_.find(transfer_id);
    if (it == finished_.end()) return std::nullopt;
    const std::string text = platform::path_to_utf8(it->second);
    return proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace sv::host
