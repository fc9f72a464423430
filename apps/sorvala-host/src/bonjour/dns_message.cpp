/*
 * Turns DNS packets into Message values and back, reporting bad input through return values.
 * Decoding runs one Reader over the packet: decode_message takes the header, then read_record and
 * read_rdata pull fields off its shared cursor, and a failed read normally drops the whole packet.
 * Encoding goes through MessageBuilder, whose byte buffer, remembered name suffixes and counts
 * must stay in step: an entry is written first, measured afterwards and rolled back if it is too
 * long. The counts reach the header in bytes(), so that call comes last. rdata_wire serves both
 * encoding and comparison.
 */
#include "bonjour/dns_message.hpp"

#include <algorithm>

namespace sorvala::bonjour::dns {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first, so b[i] stays in range. Folding covers A to Z alone; bytes of a UTF-8
// sequence must match exactly.
bool labels_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// High byte first, the order DNS uses on the wire: 0x1234 goes out as 12 34.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}
// Length byte, then the label's bytes, closed by a zero byte for the root. Labels "a" and "local"
// give 01 61 05 6C 6F 63 61 6C 00; a name without labels gives the single byte 00.
void put_name_uncompressed(std::vector<std::uint8_t>& out, const Name& name, bool lower) {
    for (const auto& label : name.labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        for (char c : label) out.push_back(static_cast<std::uint8_t>(lower ? ascii_lower(c) : c));
    }
    out.push_back(0);
}

// A bounded view of the whole packet; every read checks its range.
class Reader {
public:
    // Keeps a pointer to the caller's bytes without copying them, so the packet must outlive the
    // reader.
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t pos() const { return pos_; }
    // Clamps to the end, so that pos_ cannot pass size_ and the next read fails cleanly.
    void seek(std::size_t p) { pos_ = p < size_ ? p : size_; }
    std::size_t size() const { return size_; }
    bool skip(std::size_t n) {
        if (size_ - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    bool u8(std::uint8_t& v) {
        if (pos_ >= size_) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (size_ - pos_ < 2) return false;
        v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi = 0;
        std::uint16_t lo = 0;
        // Checking all four bytes up front means neither half can fail, and a short read leaves
        // the position where it was.
        if (size_ - pos_ < 4) return false;
        u16(hi);
        u16(lo);
        v = (static_cast<std::uint32_t>(hi) << 16) | lo;
        return true;
    }
    // Hands out a pointer into the packet itself; callers copy what they want to keep.
    bool bytes(std::size_t n, const std::uint8_t*& p) {
        if (size_ - pos_ < n) return false;
        p = data_ + pos_;
        pos_ += n;
        return true;
    }

    // A name at the current position, following compression pointers. Each pointer must
    // point before the start of the run of labels it ends, so the positions visited
    // strictly decrease and every name ends; jumps and length are capped as well.
    bool name(Name& out) {
        out.labels.clear();
        std::size_t p = pos_;
        std::size_t run_start = pos_;
        // Where reading goes on once the name is done. After a pointer the scan is somewhere
        // earlier in the packet, so the byte following the first pointer is remembered here.
        std::size_t resume = 0;
        bool jumped = false;
        std::size_t jumps = 0;
        // Starts at 1 to count the root byte, so the total compares directly with the 255-byte
        // limit.
        std::size_t wire_len = 1;
        for (;;) {
            if (p >= size_) return false;
            const std::uint8_t len = data_[p];
            if (len == 0) {
                // pos_ moves only on success; a failed call leaves it at the start of the name,
                // though `out` may hold some labels by then.
                pos_ = jumped ? resume : p + 1;
                return true;
            }
            const std::uint8_t kind = len & 0xC0;
            if (kind == 0xC0) {
                if (p + 1 >= size_) return false;
                // A pointer is two bytes with a 14-bit offset from the start of the packet: C0 0C
                // leads to byte 12, C1 02 to (1 << 8) | 2 = 258.
                const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | data_[p + 1];
                if (target >= run_start) return false;
                if (++jumps > MAX_COMPRESSION_JUMPS) return false;
                // Later jumps must not overwrite `resume`: the caller's next field follows the
                // first pointer, not one met along the way.
                if (!jumped) {
                    resume = p + 2;
                    jumped = true;
                }
                p = target;
                run_start = target;
                continue;
            }
            if (kind != 0) return false;  // 0x40 and 0x80 label kinds are not in use
            // The label must lie wholly inside the packet before a string is built from it. Ending
            // exactly at size_ passes here; the missing terminator is then caught at the top of
            // the loop.
            if (p + 1 + len > size_) return false;
            wire_len += 1u + len;
            if (wire_len > MAX_NAME_WIRE_LENGTH) return false;
            out.labels.emplace_back(reinterpret_cast<const char*>(data_ + p + 1), len);
            p += 1u + len;
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Works on the whole packet rather than a slice of rdlength bytes, because names in the data may
// point back to earlier parts. A name can thus run past `end`; the position check on the last line
// rejects that, and data left over too.
bool read_rdata(Reader& r, std::uint16_t type, std::uint16_t rdlength, RData& out) {
    const std::size_t start = r.pos();
    if (r.size() - start < rdlength) return false;
    const std::size_t end = start + rdlength;
    switch (type) {
        case TYPE_PTR: {
            PtrData d;
            if (!r.name(d.target)) return false;
            out = std::move(d);
            break;
        }
        case TYPE_SRV: {
            SrvData d;
            if (!r.u16(d.priority) || !r.u16(d.weight) || !r.u16(d.port) || !r.name(d.target)) return false;
            out = std::move(d);
            break;
        }
        case TYPE_TXT: {
            TxtData d;
            // Entries are a length byte and that many bytes: 05 "p=win" 03 "v=2" fills an rdlength
            // of 10. An rdlength of 0 gives no entries, a length byte of 0 an empty entry.
            while (r.pos() < end) {
                std::uint8_t len = 0;
                const std::uint8_t* p = nullptr;
                if (!r.u8(len) || r.pos() + len > end || !r.bytes(len, p)) return false;
                if (d.entries.size() >= MAX_SECTION_ENTRIES) return false;
                d.entries.emplace_back(reinterpret_cast<const char*>(p), len);
            }
            out = std::move(d);
            break;
        }
        case TYPE_A: {
            AData d;
            const std::uint8_t* p = nullptr;
            if (rdlength != 4 || !r.bytes(4, p)) return false;
            std::copy(p, p + 4, d.address.begin());
            out = d;
            break;
        }
        case TYPE_AAAA: {
            AaaaData d;
            const std::uint8_t* p = nullptr;
            if (rdlength != 16 || !r.bytes(16, p)) return false;
            std::copy(p, p + 16, d.address.begin());
            out = d;
            break;
        }
        case TYPE_NSEC: {
            // Some responders send type bitmaps that break RFC 4034 (empty windows, for one);
            // nothing depends on them, so such data is kept raw, the next name written out in
            // full, instead of losing the packet. A bad name still sinks it.
            NsecData d;
            // The check against `end` must come before as_raw can run, since end - bitmap_start
            // would wrap around if the name had passed the end.
            if (!r.name(d.next) || r.pos() > end) return false;
            const std::size_t bitmap_start = r.pos();
            // Goes back to the start of the bitmap and copies it untouched. The name is expanded
            // because a compression pointer means nothing outside this packet. Reading up to `end`
            // leaves the cursor where the next record starts.
            auto as_raw = [&] {
                r.seek(bitmap_start);
                RawData raw;
                put_name_uncompressed(raw.bytes, d.next, false);
                const std::uint8_t* p = nullptr;
                if (!r.bytes(end - bitmap_start, p)) return false;
                raw.bytes.insert(raw.bytes.end(), p, p + (end - bitmap_start));
                out = std::move(raw);
                return true;
            };
            // Below the lowest window number, so window 0 is accepted first. Windows must then
            // rise, which keeps d.types ascending and free of duplicates.
            int last_window = -1;
            while (r.pos() < end) {
                std::uint8_t window = 0;
                std::uint8_t len = 0;
                const std::uint8_t* p = nullptr;
                if (!r.u8(window) || !r.u8(len)) return as_raw();
                if (static_cast<int>(window) <= last_window || len == 0 || len > 32) return as_raw();
                if (r.pos() + len > end || !r.bytes(len, p)) return as_raw();
                last_window = window;
                for (std::size_t i = 0; i < len; ++i) {
                    for (int bit = 0; bit < 8; ++bit) {
                        if (p[i] & (0x80 >> bit)) {
                            // Bit 0 is the highest bit of a byte. In window 0, byte 4 with value
                            // 0x40 has bit 1 set and gives type 4 * 8 + 1 = 33, which is SRV.
                            d.types.push_back(static_cast<std::uint16_t>(window * 256 + i * 8 + bit));
                        }
                    }
                }
            }
            out = std::move(d);
            break;
        }
        // Kinds without a case of their own, OPT among them, keep their bytes as received;
        // compressed names inside them are not expanded.
        default: {
            RawData d;
            const std::uint8_t* p = nullptr;
            if (!r.bytes(rdlength, p)) return false;
            d.bytes.assign(p, p + rdlength);
            out = std::move(d);
            break;
        }
    }
    return r.pos() == end;
}

bool read_record(Reader& r, Record& rec) {
    std::uint16_t klass = 0;
    std::uint16_t rdlength = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength)) {
        return false;
    }
    // One wire field carries two facts: 0x8001 becomes cache_flush true and klass 1. Splitting
    // them lets klass be compared directly with CLASS_IN.
    rec.cache_flush = (klass & CLASS_TOP_BIT) != 0;
    rec.klass = klass & ~CLASS_TOP_BIT;
    return read_rdata(r, rec.type, rdlength, rec.data);
}

}  // namespace

bool names_equal(const Name& a, const Name& b) {
    if (a.labels.size() != b.labels.size()) return false;
    for (std::size_t i = 0; i < a.labels.size(); ++i) {
        if (!labels_equal(a.labels[i], b.labels[i])) return false;
    }
    return true;
}

// Escaping keeps a dot inside a label apart from the separators: the single label "a.b" becomes
// "a\.b.", which name_from_text turns back into one label.
std::string name_to_text(const Name& name) {
    std::string out;
    for (const auto& label : name.labels) {
        for (char c : label) {
            if (c == '.' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('.');
    }
    if (out.empty()) out = ".";
    return out;
}

// The final dot is optional, so "local" and "local." give the same name. A leading or doubled dot,
// a lone backslash at the end, or a label or name over its limit gives nothing. A backslash takes
// the next character literally; there is no numeric escape.
std::optional<Name> name_from_text(const std::string& text) {
    if (text.empty() || text == ".") return Name{};
    Name name;
    std::string label;
    bool escaped = false;
    for (char c : text) {
        if (escaped) {
            label.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            if (label.empty()) return std::nullopt;
            name.labels.push_back(std::move(label));
            // A moved-from string has unspecified contents, so it is cleared before it collects
            // the next label.
            label.clear();
        } else {
            label.push_back(c);
        }
    }
    if (escaped) return std::nullopt;
    if (!label.empty()) name.labels.push_back(std::move(label));
    for (const auto& l : name.labels) {
        if (l.size() > MAX_LABEL_LENGTH) return std::nullopt;
    }
    if (name_wire_length(name) > MAX_NAME_WIRE_LENGTH) return std::nullopt;
    return name;
}

std::size_t name_wire_length(const Name& name) {
    // One for the root, then a length byte per label: "_tolen._udp.local." takes 1 + 7 + 5 + 6 =
    // 19.
    std::size_t n = 1;
    for (const auto& l : name.labels) n += 1 + l.size();
    return n;
}

std::vector<std::uint8_t> canonical_name(const Name& name) {
    std::vector<std::uint8_t> out;
    put_name_uncompressed(out, name, true);
    return out;
}

std::vector<std::uint8_t> rdata_wire(const Record& record) {
    std::vector<std::uint8_t> out;
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, PtrData>) {
                put_name_uncompressed(out, d.target, false);
            } else if constexpr (std::is_same_v<T, SrvData>) {
                put_u16(out, d.priority);
                put_u16(out, d.weight);
                put_u16(out, d.port);
                put_name_uncompressed(out, d.target, false);
            } else if constexpr (std::is_same_v<T, TxtData>) {
                // Cutting at 255 keeps the length byte true to the data that follows. write_rdata
                // refuses longer entries before it gets here, so a message is not sent with a
                // shortened one.
                for (const auto& e : d.entries) {
                    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(e.size(), 255)));
                    out.insert(out.end(), e.begin(),
                               e.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(e.size(), 255)));
                }
                // An empty TXT record is one empty string, never zero bytes.
                if (d.entries.empty()) out.push_back(0);
            } else if constexpr (std::is_same_v<T, AData>) {
                out.insert(out.end(), d.address.begin(), d.address.end());
            } else if constexpr (std::is_same_v<T, AaaaData>) {
                out.insert(out.end(), d.address.begin(), d.address.end());
            } else if constexpr (std::is_same_v<T, NsecData>) {
                put_name_uncompressed(out, d.next, false);
                std::vector<std::uint16_t> types = d.types;
                // The window loop below relies on this order: types of one window must be
                // adjacent, and the last one in a window decides how many bitmap bytes are
                // written.
                std::sort(types.begin(), types.end());
                types.erase(std::unique(types.begin(), types.end()), types.end());
                std::size_t i = 0;
                while (i < types.size()) {
                    const std::uint8_t window = static_cast<std::uint8_t>(types[i] >> 8);
                    std::array<std::uint8_t, 32> bits{};
                    std::size_t used = 0;
                    while (i < types.size() && (types[i] >> 8) == window) {
                        const std::size_t low = types[i] & 0xFF;
                        // Type 33 has low / 8 = 4 and low % 8 = 1, so bit 0x40 of byte 4 is set
                        // and `used` becomes 5; the zero bytes after that are left out.
                        bits[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
                        used = low / 8 + 1;
                        ++i;
                    }
                    out.push_back(window);
                    out.push_back(static_cast<std::uint8_t>(used));
                    out.insert(out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used));
                }
            } else {
                out.insert(out.end(), d.bytes.begin(), d.bytes.end());
            }
        },
        record.data);
    return out;
}

// Owner name, TTL and cache_flush play no part, so callers that care about them compare them
// separately. The index check also covers two NSEC records of which one was kept raw, and makes
// the std::get calls below unable to throw.
bool same_record_data(const Record& a, const Record& b) {
    if (a.type != b.type || a.klass != b.klass || a.data.index() != b.data.index()) return false;
    if (const auto* pa = std::get_if<PtrData>(&a.data)) {
        return names_equal(pa->target, std::get<PtrData>(b.data).target);
    }
    if (const auto* sa = std::get_if<SrvData>(&a.data)) {
        const auto& sb = std::get<SrvData>(b.data);
        return sa->priority == sb.priority && sa->weight == sb.weight && sa->port == sb.port &&
               names_equal(sa->target, sb.target);
    }
    if (const auto* na = std::get_if<NsecData>(&a.data)) {
        const auto& nb = std::get<NsecData>(b.data);
        return names_equal(na->next, nb.next) && rdata_wire(a) == rdata_wire(b);
    }
    // TXT, addresses and raw data compare byte for byte, TXT letter case included. A TXT record
    // without entries equals one holding a single empty string, as both give the byte 00.
    return rdata_wire(a) == rdata_wire(b);
}

std::optional<Message> decode_message(const std::uint8_t* data, std::size_t size) {
    // With the 12 header bytes known to be present, the six u16 reads that follow cannot fail, so
    // their results are ignored.
    if (data == nullptr || size < 12) return std::nullopt;
    Reader r(data, size);
    Message m;
    std::uint16_t counts[4] = {};
    r.u16(m.id);
    r.u16(m.flags);
    for (auto& c : counts) {
        r.u16(c);
        // Refused before reserve and the loops, so a header claiming 65535 entries costs no
        // memory. Exactly 256 is still accepted.
        if (c > MAX_SECTION_ENTRIES) return std::nullopt;
    }
    m.questions.reserve(counts[0]);
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        std::uint16_t klass = 0;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return std::nullopt;
        q.unicast_response = (klass & CLASS_TOP_BIT) != 0;
        q.klass = klass & ~CLASS_TOP_BIT;
        m.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            Record rec;
            // One bad record discards the message, including the records already parsed; no
            // partial result is returned.
            if (!read_record(r, rec)) return std::nullopt;
            sections[s]->push_back(std::move(rec));
        }
    }
    return m;
}

MessageBuilder::MessageBuilder(std::size_t limit) : limit_(std::min(limit, MAX_MESSAGE_SIZE)) { reset(0, 0); }

void MessageBuilder::reset(std::uint16_t id, std::uint16_t flags) {
    // The header is part of the buffer from the start, so an index into out_ is also the message
    // offset that compression pointers need. It makes size() 12 for a builder without entries.
    out_.assign(12, 0);
    out_[0] = static_cast<std::uint8_t>(id >> 8);
    out_[1] = static_cast<std::uint8_t>(id);
    set_flags(flags);
    suffixes_.clear();
    counts_ = {};
    section_ = Section::Question;
}

// Writes in place, so flags can still change after entries have been added, for example to mark
// the message truncated.
void MessageBuilder::set_flags(std::uint16_t flags) {
    out_[2] = static_cast<std::uint8_t>(flags >> 8);
    out_[3] = static_cast<std::uint8_t>(flags);
}

bool MessageBuilder::empty() const { return counts_[0] + counts_[1] + counts_[2] + counts_[3] == 0; }

bool MessageBuilder::begin_section(Section section) {
    if (static_cast<int>(section) < static_cast<int>(section_)) return false;
    if (counts_[static_cast<std::size_t>(section)] >= 0xFFFF) return false;
    section_ = section;
    return true;
}

// Both must shrink together: a suffix left behind would point to bytes that are gone or later hold
// something else. Cutting the tail is enough because both lists only grow at the end.
void MessageBuilder::rollback(std::size_t size, std::size_t suffixes) {
    out_.resize(size);
    suffixes_.resize(suffixes);
}

// Tries the whole name first, then ever shorter tails, so the longest known suffix wins. With
// "_tolen._udp.local." written at offset 12, its tails are remembered at 12, 19 and 24; a later
// name ending in it writes its own leading labels and then C0 0C.
void MessageBuilder::write_name(const Name& name) {
    const std::size_t n = name.labels.size();
    for (std::size_t i = 0; i < n; ++i) {
        Name suffix;
        suffix.labels.assign(name.labels.begin() + static_cast<std::ptrdiff_t>(i), name.labels.end());
        // Exact bytes as the key, so that a pointer never changes a name's letter case.
        std::vector<std::uint8_t> key;
        put_name_uncompressed(key, suffix, false);
        for (const auto& s : suffixes_) {
            if (s.key == key) {
                put_u16(out_, static_cast<std::uint16_t>(0xC000 | s.offset));
                return;
            }
        }
        // A pointer has 14 bits for the offset, so places further on are not remembered. The cap
        // of 256 bounds the linear search above; names beyond it are still written, just without
        // becoming targets.
        if (out_.size() < 0x3FFF && suffixes_.size() < 256) {
            // Recorded before the label is written, while out_.size() is still the offset of its
            // length byte.
            suffixes_.push_back({key, static_cast<std::uint16_t>(out_.size())});
        }
        const std::string& label = name.labels[i];
        out_.push_back(static_cast<std::uint8_t>(label.size()));
        out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
}

bool MessageBuilder::add_question(const Question& q) {
    if (!begin_section(Section::Question)) return false;
    for (const auto& l : q.name.labels) {
        // An empty label would put out a zero byte and end the name early. A length over 63 would
        // set the top two bits, which mark a pointer or an unused label kind.
        if (l.empty() || l.size() > MAX_LABEL_LENGTH) return false;
    }
    const std::size_t size = out_.size();
    const std::size_t suffixes = suffixes_.size();
    write_name(q.name);
    put_u16(out_, q.type);
    put_u16(out_, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? CLASS_TOP_BIT : 0)));
    // The size is known only after writing, since it depends on how much of the name was
    // compressed. An entry that ends exactly at the limit is kept.
    if (out_.size() > limit_) {
        rollback(size, suffixes);
        return false;
    }
    ++counts_[0];
    return true;
}

// On false some bytes may already be in the buffer; add_record rolls them back.
bool MessageBuilder::write_rdata(const Record& rec) {
    // Names inside PTR and SRV data may be compressed (RFC 6762 section 18.14); the rest
    // is written as it is.
    if (const auto* p = std::get_if<PtrData>(&rec.data)) {
        write_name(p->target);
    } else if (const auto* s = std::get_if<SrvData>(&rec.data)) {
        put_u16(out_, s->priority);
        put_u16(out_, s->weight);
        put_u16(out_, s->port);
        write_name(s->target);
    } else if (const auto* t = std::get_if<TxtData>(&rec.data)) {
        for (const auto& e : t->entries) {
            if (e.size() > 255) return false;
        }
        const auto wire = rdata_wire(rec);
        out_.insert(out_.end(), wire.begin(), wire.end());
    } else {
        const auto wire = rdata_wire(rec);
        out_.insert(out_.end(), wire.begin(), wire.end());
    }
    return true;
}

// The type field comes from rec.type while the data layout follows the variant's alternative, so
// callers must keep the two in step.
bool MessageBuilder::add_record(Section section, const Record& rec) {
    if (section == Section::Question || !begin_section(section)) return false;
    for (const auto& l : rec.name.labels) {
        if (l.empty() || l.size() > MAX_LABEL_LENGTH) return false;
    }
    const std::size_t size = out_.size();
    const std::size_t suffixes = suffixes_.size();
    write_name(rec.name);
    put_u16(out_, rec.type);
    put_u16(out_, static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? CLASS_TOP_BIT : 0)));
    put_u32(out_, rec.ttl);
    // The data length is unknown until compression has been done, so two zero bytes hold its place
    // and are patched below.
    const std::size_t len_at = out_.size();
    put_u16(out_, 0);
    if (!write_rdata(rec) || out_.size() > limit_ || out_.size() - len_at - 2 > 0xFFFF) {
        rollback(size, suffixes);
        return false;
    }
    const std::size_t rdlen = out_.size() - len_at - 2;
    out_[len_at] = static_cast<std::uint8_t>(rdlen >> 8);
    out_[len_at + 1] = static_cast<std::uint8_t>(rdlen);
    ++counts_[static_cast<std::size_t>(section)];
    return true;
}

// Counts sit at bytes 4 to 11 in section order, answers at 6 and 7 for instance, and are zero
// until this call fills them in. Calling it again after more entries is fine. The reference is to
// the builder's own buffer, which later calls change.
const std::vector<std::uint8_t>& MessageBuilder::bytes() {
    for (std::size_t i = 0; i < 4; ++i) {
        out_[4 + 2 * i] = static_cast<std::uint8_t>(counts_[i] >> 8);
        out_[5 + 2 * i] = static_cast<std::uint8_t>(counts_[i]);
    }
    return out_;
}

// All or nothing: one refused entry gives no message, where a caller using MessageBuilder directly
// can stop and send what fitted.
std::optional<std::vector<std::uint8_t>> encode_message(const Message& m, std::size_t limit) {
    MessageBuilder b(limit);
    b.reset(m.id, m.flags);
    for (const auto& q : m.questions) {
        if (!b.add_question(q)) return std::nullopt;
    }
    const std::pair<Section, const std::vector<Record>*> sections[] = {
        {Section::Answer, &m.answers}, {Section::Authority, &m.authorities}, {Section::Additional, &m.additionals}};
    for (const auto& [section, records] : sections) {
        for (const auto& r : *records) {
            if (!b.add_record(section, r)) return std::nullopt;
        }
    }
    return b.bytes();
}

}  // namespace sorvala::bonjour::dns
