// Chunked elements (kind 5): a logical array of values, row-major, cut into
// chunks of fixed lengths per dimension.  Each chunk is an internal element
// of tag 20, written when first touched; a chunk never written reads as the
// fill value.  Edge chunks are stored whole (the part outside the array is
// fill).
//
// Header: kind (int16) = 5, logical length (int32), value size (int32), rank
// (int32, 0 to 32), then per dimension its size and chunk length (int32
// each), the compression type for new chunks (int32) and its five parameter
// words (int32 each), the ref (tag 20) of the chunk table (uint16), and the
// fill value (value-size bytes).
//
// Chunk table (tag 20): one 4-byte entry per chunk in row-major order of the
// chunk coordinates: the chunk's ref (uint16, 0: never written) and the
// compression type its bytes are stored with (int16): 0 raw (exactly one
// chunk's bytes), or the header's type, whose parameters the header holds.
// A chunk that would not shrink is stored raw.
//
// Decoded chunks are cached (kCacheBytes, at least one chunk); changed chunks
// are stored when they leave the cache (the older half of a full cache at
// once) and when the access ends.  Chunks stored together are encoded on
// worker threads, a few per thread at a time, and written by the calling
// thread in the one-thread order, so the file's bytes and the errors
// reported do not depend on the thread count.  The workers never touch the
// error stack: their errors come back as values (CapturedErrors).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/byte_order.h"
#include "codecs/codec.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"
#include "storage/special.h"
#include "api_guard.h"

namespace nqx::chunked {
namespace {

// Chunks leaving the cache together are encoded on up to this many threads:
// min(4, cores) unless set_encode_threads chose otherwise.
std::atomic<size_t> &threads_setting() {
    static std::atomic<size_t> n{0};
    return n;
}

size_t encode_threads() {
    size_t n = threads_setting();
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    return n;
}

constexpr int32_t kParamWords = 5;
// Chunks encoded at once per thread, and the smallest chunk worth a thread.
constexpr size_t kChunksPerThread = 2;
constexpr int32_t kParallelChunkBytes = 64 << 10;
constexpr int32_t kTableEntrySize = 4;
constexpr int32_t kMaxValueSize = 16;
constexpr int64_t kMaxChunkBytes = 64 << 20;
constexpr size_t kCacheBytes = 32 << 20;

struct Header {
    int32_t length = 0;
    int32_t value_size = 0;
    int32_t rank = 0;
    int32_t dims[NQX_MAX_RANK] = {};
    int32_t cdims[NQX_MAX_RANK] = {};
    int32_t comp_type = NQX_COMP_NONE;
    nqx_comp_params params{};
    uint16_t table_ref = 0;
    uint8_t fill[kMaxValueSize] = {};

    // Derived.
    int32_t chunk_bytes = 0;
    int32_t nchunks = 0;
    int32_t per_dim[NQX_MAX_RANK] = {};  // chunks along each dimension
};

// Checks the shape and fills the derived sizes; false when out of range.
bool derive(Header *h) {
    if (h->value_size < 1 || h->value_size > kMaxValueSize || h->rank < 0 || h->rank > NQX_MAX_RANK)
        return false;
    int64_t length = h->value_size, chunk = h->value_size, n = 1;
    for (int i = 0; i < h->rank; i++) {
        if (h->dims[i] < 1 || h->cdims[i] < 1) return false;
        length *= h->dims[i];
        chunk *= h->cdims[i];
        h->per_dim[i] = (h->dims[i] - 1) / h->cdims[i] + 1;
        n *= h->per_dim[i];
        if (length > kMaxOffset || chunk > kMaxChunkBytes || n > NQX_MAX_CHUNKS) return false;
    }
    h->length = static_cast<int32_t>(length);
    h->chunk_bytes = static_cast<int32_t>(chunk);
    h->nchunks = static_cast<int32_t>(n);
    return true;
}

std::vector<uint8_t> encode(const Header &h) {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.i16(NQX_SPECIAL_CHUNKED);
    w.i32(h.length);
    w.i32(h.value_size);
    w.i32(h.rank);
    for (int i = 0; i < h.rank; i++) {
        w.i32(h.dims[i]);
        w.i32(h.cdims[i]);
    }
    w.i32(h.comp_type);
    for (int i = 0; i < kParamWords; i++) w.i32(h.params.words[i]);
    w.u16(h.table_ref);
    w.bytes(h.fill, static_cast<size_t>(h.value_size));
    return v;
}

bool decode(const SpecialHeader &sh, Header *h) {
    ByteReader r(sh.bytes);
    r.i16();
    int32_t length = r.i32();
    h->value_size = r.i32();
    h->rank = r.i32();
    if (!r.ok() || h->rank < 0 || h->rank > NQX_MAX_RANK) return false;
    for (int i = 0; i < h->rank; i++) {
        h->dims[i] = r.i32();
        h->cdims[i] = r.i32();
    }
    h->comp_type = r.i32();
    for (int i = 0; i < kParamWords; i++) h->params.words[i] = r.i32();
    h->table_ref = r.u16();
    if (!r.ok() || !derive(h) || length != h->length) return false;
    const uint8_t *fill = r.bytes(static_cast<size_t>(h->value_size));
    if (fill == nullptr || r.remaining() != 0) return false;
    std::memcpy(h->fill, fill, static_cast<size_t>(h->value_size));
    return true;
}

class ChunkedStorage final : public Storage {
public:
    ChunkedStorage(FileRecord &record, size_t slot, const Header &h) : record_(record), slot_(slot), h_(h) {}

    bool load_table() {
        size_t s = record_.dir().find(NQX_TAG_SPECIAL_DATA, h_.table_ref);
        if (s == kNoSlot) return damaged();
        const DD &dd = record_.dir().dd(s);
        if (NQX_IS_SPECIAL_TAG(dd.tag) || int64_t{dd.length} != int64_t{h_.nchunks} * kTableEntrySize ||
            !record_.range_ok(dd.offset, dd.length))
            return damaged();
        std::vector<uint8_t> bytes(static_cast<size_t>(dd.length));
        if (!record_.read_exact(dd.offset, bytes.data(), bytes.size())) return false;
        entries_.resize(static_cast<size_t>(h_.nchunks));
        // Every chunk has storage of its own: a ref shared with another chunk or
        // with the table itself would let one write run over the other.
        std::unordered_set<uint16_t> refs{h_.table_ref};
        for (size_t i = 0; i < entries_.size(); i++) {
            entries_[i].ref = load_be16(bytes.data() + kTableEntrySize * i);
            entries_[i].type = load_be16s(bytes.data() + kTableEntrySize * i + 2);
            if (entries_[i].ref != 0 && !refs.insert(entries_[i].ref).second) return damaged();
        }
        table_slot_ = s;
        return true;
    }

    int32_t length() const override { return h_.length; }

    int32_t read(int32_t pos, int32_t n, void *buf) override {
        if (pos >= h_.length || n <= 0) return 0;
        int32_t want = std::min(n, h_.length - pos);
        auto *out = static_cast<uint8_t *>(buf);
        for (int32_t done = 0; done < want;) {
            Run run = locate(pos + done, want - done);
            Chunk *c = chunk(run.chunk);
            if (c == nullptr) return -1;
            std::memcpy(out + done, c->data.data() + run.offset, static_cast<size_t>(run.bytes));
            done += run.bytes;
        }
        return want;
    }

    int32_t write(int32_t pos, int32_t n, const void *buf) override {
        if (n <= 0) return 0;
        if (int64_t{pos} + n > h_.length) {
            NQX_ERROR(NQX_E_SEEK);  // the array's size is fixed at creation
            return -1;
        }
        const auto *in = static_cast<const uint8_t *>(buf);
        for (int32_t done = 0; done < n;) {
            Run run = locate(pos + done, n - done);
            // A run that covers the whole chunk needs none of its old bytes.
            bool whole = run.offset == 0 && run.bytes == h_.chunk_bytes;
            // A whole raw chunk not in the cache goes straight to the file.
            if (whole && h_.comp_type == NQX_COMP_NONE && cache_.find(run.chunk) == cache_.end()) {
                if (!put_bytes(run.chunk, in + done, run.bytes, NQX_COMP_NONE)) {
                    failed_ = true;  // the access may not commit what it stored
                    return -1;
                }
                done += run.bytes;
                continue;
            }
            Chunk *c = chunk(run.chunk, !whole);
            if (c == nullptr) return -1;
            std::memcpy(c->data.data() + run.offset, in + done, static_cast<size_t>(run.bytes));
            c->dirty = true;
            done += run.bytes;
        }
        return n;
    }

    nqx_error_t finish() override {
        // A failure of an earlier call is said again here; one of this call
        // has pushed its own cause.
        const bool failed_before = failed_;
        std::vector<int32_t> dirty;
        for (auto &[index, c] : cache_)
            if (c.dirty) dirty.push_back(index);
        if (!failed_ && !store_all(dirty)) failed_ = true;
        if (!failed_ && table_dirty_ && !store_table()) failed_ = true;
        if (failed_) {
            // Some data never reached the file: every entry stays as it was.
            for (size_t s : pending_) record_.dir().revert(s);
            pending_.clear();
            retired_.clear();
            failed_ = table_dirty_ = false;
            if (failed_before) NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        // The DDs of the new chunks (and table) reach the disk before anything
        // stored points at them; nothing does yet, so a failure leaves only
        // unused entries, removed again.
        if (!pending_.empty()) {
            for (size_t s : pending_) record_.dir().commit(s);
            nqx_error_t e = record_.flush_directory();
            if (e != NQX_E_NONE) {
                for (size_t s : pending_) record_.dir().set(s, DD{});
                pending_.clear();
                retired_.clear();
                table_in_place_.clear();
                return e;
            }
            pending_.clear();
        }
        // Then the one switch: the small table in place, or the header that
        // names the new table.
        if (!table_in_place_.empty()) {
            if (!record_.write_at(record_.dir().dd(table_slot_).offset, table_in_place_.data(),
                                  table_in_place_.size())) {
                NQX_ERROR(NQX_E_WRITE);
                table_in_place_.clear();
                retired_.clear();
                return NQX_E_WRITE;
            }
            table_in_place_.clear();
        }
        if (header_dirty_) {
            nqx_error_t e = commit_special_header(record_, slot_, encode(h_));
            header_dirty_ = false;
            if (e != NQX_E_NONE) {
                record_.dir().revert(slot_);
                retired_.clear();
                return e;
            }
        }
        // What was replaced goes only after the switch.
        for (size_t r : retired_) record_.dir().set(r, DD{});
        retired_.clear();
        return NQX_E_NONE;
    }

    int32_t chunk_index(const int32_t *origin) const {
        int64_t index = 0;
        for (int i = 0; i < h_.rank; i++) {
            if (origin[i] < 0 || origin[i] >= h_.per_dim[i]) return -1;
            index = index * h_.per_dim[i] + origin[i];
        }
        return static_cast<int32_t>(index);
    }

    bool read_chunk(int32_t index, void *data) {
        Chunk *c = chunk(index);
        if (c == nullptr) return false;
        std::memcpy(data, c->data.data(), c->data.size());
        return true;
    }

    bool write_chunk(int32_t index, const void *data) {
        Chunk *c = chunk(index, false);
        if (c == nullptr) return false;
        std::memcpy(c->data.data(), data, c->data.size());
        c->dirty = true;
        return true;
    }

    int32_t chunk_bytes() const { return h_.chunk_bytes; }

private:
    struct Entry {
        uint16_t ref = 0;
        int16_t type = 0;
    };
    struct Chunk {
        std::vector<uint8_t> data;
        bool dirty = false;
        std::list<int32_t>::iterator use;
    };
    // A piece of the logical bytes that lies in one chunk, contiguous there.
    struct Run {
        int32_t chunk;
        int32_t offset;
        int32_t bytes;
    };

    Run locate(int32_t pos, int32_t max) const {
        const int32_t vs = h_.value_size;
        if (h_.rank == 0) return Run{0, pos, std::min(max, h_.length - pos)};
        int64_t v = pos / vs;
        int32_t within = pos % vs;
        int32_t coord[NQX_MAX_RANK];
        for (int i = h_.rank - 1; i >= 0; i--) {
            coord[i] = static_cast<int32_t>(v % h_.dims[i]);
            v /= h_.dims[i];
        }
        int64_t chunk = 0, local = 0;
        for (int i = 0; i < h_.rank; i++) {
            chunk = chunk * h_.per_dim[i] + coord[i] / h_.cdims[i];
            local = local * h_.cdims[i] + coord[i] % h_.cdims[i];
        }
        const int last = h_.rank - 1;
        // In 64 bits: the end of the last chunk along a dimension may lie past 2^31.
        int64_t run_end = std::min<int64_t>(h_.dims[last], (int64_t{coord[last]} / h_.cdims[last] + 1) * h_.cdims[last]);
        int64_t bytes = (run_end - coord[last]) * vs - within;
        return Run{static_cast<int32_t>(chunk), static_cast<int32_t>(local * vs + within),
                   static_cast<int32_t>(std::min<int64_t>(bytes, max))};
    }

    // The cached chunk, loaded (or filled) when `load` is set.
    Chunk *chunk(int32_t index, bool load = true) {
        auto it = cache_.find(index);
        if (it != cache_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second.use);
            return &it->second;
        }
        if (!make_room()) return nullptr;
        Chunk c;
        // The buffer of the chunk that left last is taken again: a fresh one
        // costs a page fault per page.
        bool zeroed = spare_.size() != static_cast<size_t>(h_.chunk_bytes);
        if (zeroed) {
            try {
                c.data.resize(static_cast<size_t>(h_.chunk_bytes));
            } catch (const std::bad_alloc &) {  // never out of a C call
                NQX_ERROR(NQX_E_NO_MEMORY);
                return nullptr;
            }
        } else
            c.data = std::move(spare_);
        spare_.clear();
        if (load && !load_chunk(index, c.data, zeroed)) return nullptr;
        lru_.push_front(index);
        c.use = lru_.begin();
        return &cache_.emplace(index, std::move(c)).first->second;
    }

    // A full cache lets its older half go at once, so that their encoding
    // runs in parallel; the chunks are stored oldest first whatever the
    // number of threads, so the file's bytes do not depend on it.
    bool make_room() {
        if (cache_.empty() || (cache_.size() + 1) * static_cast<size_t>(h_.chunk_bytes) <= kCacheBytes) return true;
        size_t leaving = (cache_.size() + 1) / 2;
        std::vector<int32_t> victims, dirty;
        for (auto it = lru_.rbegin(); it != lru_.rend() && victims.size() < leaving; ++it) {
            victims.push_back(*it);
            if (cache_.at(*it).dirty) dirty.push_back(*it);
        }
        if (!store_all(dirty)) {
            failed_ = true;  // the access may not commit what it stored
            return false;
        }
        for (int32_t victim : victims) {
            auto it = cache_.find(victim);
            spare_ = std::move(it->second.data);
            lru_.erase(it->second.use);
            cache_.erase(it);
        }
        return true;
    }

    struct Encoded {
        std::vector<uint8_t> packed;
        int16_t type = NQX_COMP_NONE;
        bool ok = true;
        CapturedErrors errors;  // why it failed, pushed by the calling thread
    };

    // Compresses a chunk's bytes; a chunk that does not shrink stays raw.
    // Touches nothing but its own buffers and its own capture of errors, so
    // chunks encode in parallel.
    Encoded encode_chunk(const Chunk &c) const {
        Encoded e;
        if (h_.comp_type == NQX_COMP_NONE) return e;
        CaptureScope capture(&e.errors);
        try {
            auto encoder = codec::make_encoder(h_.comp_type, h_.params);
            codec::VectorSink sink(e.packed);
            e.ok = encoder && encoder->write(c.data.data(), c.data.size(), sink) && encoder->finish(sink);
        } catch (...) {  // must not leave a worker thread
            NQX_ERROR(nqx_guard::caught_code());
            e.ok = false;
        }
        if (e.ok && e.packed.size() < c.data.size()) e.type = static_cast<int16_t>(h_.comp_type);
        if (e.type == NQX_COMP_NONE) e.packed = {};
        return e;
    }

    // Encodes out.size() chunks of `indices` on up to `threads` threads (the
    // calling one included); a thread that cannot be started leaves its share
    // to the others.
    void encode_some(const int32_t *indices, std::vector<Encoded> &out, size_t threads) const {
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < out.size();) out[i] = encode_chunk(cache_.at(indices[i]));
        };
        std::vector<std::thread> pool;
        // Room first: an exception while threads run would end the process
        // at the pool's destruction.  A thread that cannot be had, for want
        // of memory or of threads, leaves its share to the others.
        try {
            pool.reserve(threads - 1);
        } catch (const std::bad_alloc &) {
            threads = 1;
        }
        for (size_t t = 1; t < threads; t++) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error &) {
                break;
            } catch (const std::bad_alloc &) {
                break;
            }
        }
        work();
        for (auto &t : pool) t.join();
    }

    // Stores the chunks in the order given, as the one-thread code does: each
    // encoded, then written, the first failure reported and the rest left
    // dirty.  The encoding runs a window of a few chunks per thread at a time
    // (memory stays bounded whatever the cache holds), in parallel when the
    // chunks are large enough to pay for the threads; the writes, and every
    // error pushed, stay on the calling thread.
    bool store_all(const std::vector<int32_t> &indices) {
        const bool parallel = h_.comp_type != NQX_COMP_NONE && h_.chunk_bytes >= kParallelChunkBytes;
        const size_t threads = parallel ? encode_threads() : 1;
        const size_t window = kChunksPerThread * threads;
        std::vector<Encoded> out;
        for (size_t from = 0; from < indices.size(); from += window) {
            out.clear();
            out.resize(std::min(window, indices.size() - from));
            encode_some(indices.data() + from, out, std::min(threads, out.size()));
            for (size_t i = 0; i < out.size(); i++) {
                const int32_t index = indices[from + i];
                if (!out[i].ok) {
                    out[i].errors.replay();
                    return false;
                }
                if (!write_stored(index, cache_.at(index), out[i])) return false;
                out[i] = Encoded{};  // its buffer goes now, not at the window's end
            }
        }
        return true;
    }

    bool load_chunk(int32_t index, std::vector<uint8_t> &out, bool zeroed) {
        const Entry &e = entries_[static_cast<size_t>(index)];
        if (e.ref == 0) {
            // A fresh buffer comes zeroed: a fill of zeros is there already.
            bool zero = std::all_of(h_.fill, h_.fill + h_.value_size, [](uint8_t b) { return b == 0; });
            if (zero && !zeroed) std::memset(out.data(), 0, out.size());
            if (!zero)
                for (size_t at = 0; at < out.size(); at += static_cast<size_t>(h_.value_size))
                    std::memcpy(out.data() + at, h_.fill, static_cast<size_t>(h_.value_size));
            return true;
        }
        size_t s = record_.dir().find(NQX_TAG_SPECIAL_DATA, e.ref);
        if (s == kNoSlot) return damaged();
        const DD &dd = record_.dir().dd(s);
        if (NQX_IS_SPECIAL_TAG(dd.tag) || !record_.range_ok(dd.offset, dd.length)) return damaged();
        if (e.type == NQX_COMP_NONE) {
            if (dd.length != h_.chunk_bytes) return damaged();
            if (!record_.read_exact(dd.offset, out.data(), out.size())) return false;
            return true;
        }
        if (e.type != h_.comp_type || dd.length > kMaxChunkBytes * 2) return damaged();
        std::vector<uint8_t> packed(static_cast<size_t>(dd.length));
        if (!record_.read_exact(dd.offset, packed.data(), packed.size())) return false;
        auto decoder = codec::make_decoder(e.type, h_.params);
        if (!decoder) return false;
        codec::MemorySource src(packed.data(), packed.size());
        for (int32_t done = 0; done < h_.chunk_bytes;) {
            int32_t got = decoder->read(out.data() + done, h_.chunk_bytes - done, src);
            if (got < 0) return false;
            if (got == 0) {
                NQX_ERROR(NQX_E_CODEC);
                return false;
            }
            done += got;
        }
        return true;
    }

    // Writes the chunk table: in place when it is small, else to a new place
    // that its entry switches to when the access ends.
    bool store_table() {
        std::vector<uint8_t> bytes;
        ByteWriter w(bytes);
        for (const Entry &e : entries_) {
            w.u16(e.ref);
            w.i16(e.type);
        }
        const int32_t len = static_cast<int32_t>(bytes.size());
        table_dirty_ = false;
        if (record_.dir().committed(table_slot_).tag == NQX_TAG_NULL) {  // made by this access
            if (!record_.write_at(record_.dir().dd(table_slot_).offset, bytes.data(), bytes.size())) {
                NQX_ERROR(NQX_E_WRITE);
                return false;
            }
            return true;
        }
        if (len <= kSmallUpdate) {
            table_in_place_ = std::move(bytes);  // written once the chunks' DDs are on disk
            return true;
        }
        // A large stored table is written anew under a ref of its own, and the
        // header switches to it.
        uint16_t ref = record_.new_special_ref();
        if (ref == 0) {
            NQX_ERROR(NQX_E_NO_REF);
            return false;
        }
        int32_t at = record_.allocate(len);
        if (at < 0) return false;
        if (!record_.write_at(at, bytes.data(), bytes.size())) {
            NQX_ERROR(NQX_E_WRITE);
            return false;
        }
        size_t ns = record_.create_element(NQX_TAG_SPECIAL_DATA, ref, at, len);
        if (ns == kNoSlot) return false;
        pending_.push_back(ns);
        retired_.push_back(table_slot_);
        table_slot_ = ns;
        h_.table_ref = ref;
        header_dirty_ = true;
        return true;
    }

    bool write_stored(int32_t index, Chunk &c, const Encoded &enc) {
        const std::vector<uint8_t> &bytes = enc.type == NQX_COMP_NONE ? c.data : enc.packed;
        if (!put_bytes(index, bytes.data(), static_cast<int32_t>(bytes.size()), enc.type)) return false;
        c.dirty = false;
        return true;
    }

    // Stores a chunk's bytes as they are to be kept (raw or encoded).
    bool put_bytes(int32_t index, const uint8_t *data, int32_t len, int16_t type) {
        Entry &e = entries_[static_cast<size_t>(index)];
        size_t s = e.ref == 0 ? kNoSlot : record_.dir().find(NQX_TAG_SPECIAL_DATA, e.ref);
        if (e.ref != 0 && s == kNoSlot) return damaged();
        int32_t at;
        // A stored chunk keeps its bytes and its entry until the access ends
        // well: the new ones go under a ref of their own.  A chunk this
        // access made is rewritten in place when its size stays.
        if (s != kNoSlot && record_.dir().committed(s).tag != NQX_TAG_NULL) {
            retired_.push_back(s);
            s = kNoSlot;
        }
        const bool in_place = s != kNoSlot && record_.dir().dd(s).length == len;
        if (in_place) {
            at = record_.dir().dd(s).offset;
        } else {
            at = record_.allocate(len);
            if (at < 0) return false;
        }
        if (!record_.write_at(at, data, static_cast<size_t>(len))) {
            NQX_ERROR(NQX_E_WRITE);
            return false;
        }
        if (s == kNoSlot) {
            uint16_t ref = record_.new_special_ref();
            if (ref == 0) {
                NQX_ERROR(NQX_E_NO_REF);
                return false;
            }
            s = record_.create_element(NQX_TAG_SPECIAL_DATA, ref, at, len);
            if (s == kNoSlot) return false;
            e.ref = ref;
            pending_.push_back(s);
        } else {
            record_.dir().set_live(s, DD{NQX_TAG_SPECIAL_DATA, e.ref, at, len});  // already pending
        }
        e.type = type;
        table_dirty_ = true;
        return true;
    }

    bool damaged() {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return false;
    }

    FileRecord &record_;
    size_t slot_;
    Header h_;
    size_t table_slot_ = kNoSlot;
    std::vector<Entry> entries_;
    std::unordered_map<int32_t, Chunk> cache_;
    std::list<int32_t> lru_;  // most recently used first
    std::vector<uint8_t> spare_;  // the buffer of the chunk evicted last
    std::vector<size_t> pending_;  // tag-20 slots made, committed at the end
    std::vector<size_t> retired_;  // tag-20 slots replaced, emptied after the switch
    std::vector<uint8_t> table_in_place_;  // a small stored table's new bytes
    bool header_dirty_ = false;
    bool failed_ = false;  // a chunk was not stored: the access must not commit
    bool table_dirty_ = false;
};

ChunkedStorage *chunked_access(int32_t access_id, bool write) {
    Access *a = access_from_id(access_id);
    if (a == nullptr) return nullptr;
    if (write && (!a->write || !a->record->writable())) {
        NQX_ERROR(NQX_E_BAD_ACCESS_MODE);
        return nullptr;
    }
    Storage *s = access_storage(*a);
    if (s == nullptr) return nullptr;
    auto *c = dynamic_cast<ChunkedStorage *>(s);
    if (c == nullptr) NQX_ERROR(NQX_E_BAD_ARGS);  // not a chunked element
    return c;
}

}  // namespace

void set_encode_threads(size_t n) { threads_setting() = n; }

nqx_error_t describe(const SpecialHeader &header, nqx_special_info *info) {
    Header h;
    if (!decode(header, &h)) return damaged_header();
    info->chunk_size = h.chunk_bytes;
    info->ndims = h.rank;
    info->comp_type = h.comp_type;
    info->comp_params = h.params;
    info->cdims = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(std::max(h.rank, 1))));
    if (info->cdims == nullptr) {
        NQX_ERROR(NQX_E_NO_MEMORY);
        return NQX_E_NO_MEMORY;
    }
    for (int i = 0; i < h.rank; i++) info->cdims[i] = h.cdims[i];
    return NQX_E_NONE;
}

std::unique_ptr<Storage> open(FileRecord &record, size_t slot, const SpecialHeader &header, nqx_error_t *error) {
    Header h;
    if (!decode(header, &h)) return damaged_open(error);
    auto s = std::make_unique<ChunkedStorage>(record, slot, h);
    bool loaded = s->load_table();
    return opened(std::move(s), loaded, error);
}

}  // namespace nqx::chunked

namespace nqx {
const SpecialKind kChunkedKind{NQX_SPECIAL_CHUNKED, chunked::describe, chunked::open};
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t HMCcreate(int32_t file_id, uint16_t tag, uint16_t ref, const nqx_chunk_layout *layout) try {
    ApiScope scope;
    // A special form of the tag is refused here, before the layout is looked at.
    FileRecord *r = special_create_file(file_id, tag, ref, layout != nullptr && !NQX_IS_SPECIAL_TAG(tag));
    if (r == nullptr) return -1;
    chunked::Header h;
    h.value_size = layout->value_size;
    h.rank = layout->rank;
    if (h.rank >= 0 && h.rank <= NQX_MAX_RANK) {
        std::copy(layout->dims, layout->dims + h.rank, h.dims);
        std::copy(layout->chunk_dims, layout->chunk_dims + h.rank, h.cdims);
    }
    if (!chunked::derive(&h)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    h.comp_type = layout->comp_type;
    if (h.comp_type != NQX_COMP_NONE &&
        codec::normalize(h.comp_type, &layout->comp_params, &h.params) != NQX_E_NONE)
        return -1;
    // JPEG codes each chunk as one grey image of its rows and columns.
    if (h.comp_type == NQX_COMP_JPEG &&
        (h.rank != 2 || h.value_size != 1 || h.cdims[0] != h.params.jpeg.rows ||
         h.cdims[1] != h.params.jpeg.columns)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    std::memcpy(h.fill, layout->fill_value, static_cast<size_t>(h.value_size));
    if (r->dir().find(tag, ref) != kNoSlot) {
        NQX_ERROR(NQX_E_EXISTS);
        return -1;
    }
    std::vector<uint8_t> table(static_cast<size_t>(h.nchunks) * chunked::kTableEntrySize, 0);
    h.table_ref = r->put_special_data(table);
    if (h.table_ref == 0) return -1;
    size_t slot = new_special_slot(*r, tag, ref);
    if (slot == kNoSlot) return -1;
    return open_new_special(*r, file_id, slot, chunked::encode(h), 0);
} NQX_API_CATCH(-1)

int32_t HMCreadchunk(int32_t access_id, const int32_t *origin, void *data) try {
    ApiScope scope;
    chunked::ChunkedStorage *c = chunked::chunked_access(access_id, false);
    if (c == nullptr) return -1;
    int32_t index = origin ? c->chunk_index(origin) : -1;
    if (index < 0 || data == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    return c->read_chunk(index, data) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t HMCwritechunk(int32_t access_id, const int32_t *origin, const void *data) try {
    ApiScope scope;
    chunked::ChunkedStorage *c = chunked::chunked_access(access_id, true);
    if (c == nullptr) return -1;
    int32_t index = origin ? c->chunk_index(origin) : -1;
    if (index < 0 || data == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    return c->write_chunk(index, data) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

}  // extern "C"
