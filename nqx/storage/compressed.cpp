// Compressed elements (kind 3): the element's bytes pass through a codec
// (codec.h) into one internal element of tag 20 that holds the compressed
// stream.
//
// Header (40 bytes): kind (int16) = 3, logical length (int32), modeling type
// (int32), compression type (int32), the five parameter words (int32 each:
// word 0 is the skip size of type 3 and the level of type 4), bytes of
// compressed data (int32), ref of the stream element (uint16, 0 while the
// element is empty).
//
// What an access supports:
//   - sequential writes at the end of the element stream through the encoder:
//     memory stays bounded by the codec's buffers whatever the element's size;
//   - reads decode sequentially; reading before the decoder's position
//     restarts it from the beginning of the stream, reading ahead skips;
//   - a write at the end of a stream that was already finished (a later
//     access, or a read in between) re-encodes the element into a new stream
//     element once, also with bounded memory, and then keeps appending;
//   - any other write (before the end, past the end leaving a gap, or a
//     second re-encoding in one access) takes the element into memory, where
//     the writes and reads of the rest of the access go, and the element is
//     encoded once when the access ends: writing in pieces in any order
//     costs time and file space linear in the data;
//   - the stream is finished (and the header recorded) when the access ends.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/byte_order.h"
#include "codecs/codec.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"
#include "storage/special.h"
#include "api_guard.h"

namespace nqx::compressed {
namespace {

constexpr int32_t kHeaderSize = 40;
constexpr int32_t kParamWords = 5;

struct Header {
    int32_t length = 0;
    int32_t model_type = NQX_MODEL_STANDARD;
    int32_t comp_type = 0;
    nqx_comp_params params{};
    int32_t comp_size = 0;
    uint16_t data_ref = 0;
};

std::vector<uint8_t> encode(const Header &h) {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.i16(NQX_SPECIAL_COMPRESSED);
    w.i32(h.length);
    w.i32(h.model_type);
    w.i32(h.comp_type);
    for (int i = 0; i < kParamWords; i++) w.i32(h.params.words[i]);
    w.i32(h.comp_size);
    w.u16(h.data_ref);
    return v;
}

bool decode(const SpecialHeader &sh, Header *h) {
    if (sh.bytes.size() != kHeaderSize) return false;
    ByteReader r(sh.bytes);
    r.i16();
    h->length = r.i32();
    h->model_type = r.i32();
    h->comp_type = r.i32();
    for (int i = 0; i < kParamWords; i++) h->params.words[i] = r.i32();
    h->comp_size = r.i32();
    h->data_ref = r.u16();
    return r.ok() && h->length >= 0 && h->comp_size >= 0 && (h->data_ref != 0 || h->length == 0);
}

// Compressed bytes go to a plain tag-20 element, appended.
class StorageSink final : public codec::Sink {
public:
    explicit StorageSink(Storage &s) : s_(s) {}
    bool put(const uint8_t *data, size_t n) override {
        if (int64_t{pos_} + static_cast<int64_t>(n) > kMaxOffset) {
            NQX_ERROR(NQX_E_TOO_LARGE);
            return false;
        }
        if (s_.write(pos_, static_cast<int32_t>(n), data) < 0) return false;
        pos_ += static_cast<int32_t>(n);
        return true;
    }
    int32_t size() const { return pos_; }

private:
    Storage &s_;
    int32_t pos_ = 0;
};

class StorageSource final : public codec::Source {
public:
    explicit StorageSource(Storage &s) : s_(s) {}
    int32_t get(uint8_t *data, int32_t n) override {
        int32_t got = s_.read(pos_, n, data);
        if (got > 0) pos_ += got;
        return got;
    }

private:
    Storage &s_;
    int32_t pos_ = 0;
};

// A stream being read: the stream element's storage and the decoder over it.
struct ReadStream {
    std::unique_ptr<Storage> data;
    std::unique_ptr<StorageSource> source;
    std::unique_ptr<codec::Decoder> decoder;
    int32_t pos = 0;  // uncompressed bytes produced so far
};

// A stream being written into a new tag-20 element.
struct WriteStream {
    size_t slot = kNoSlot;
    uint16_t ref = 0;
    std::unique_ptr<Storage> data;
    std::unique_ptr<StorageSink> sink;
    std::unique_ptr<codec::Encoder> encoder;
};

class CompressedStorage final : public Storage {
public:
    CompressedStorage(FileRecord &record, size_t slot, const Header &h)
        : record_(record), slot_(slot), h_(h) {}

    int32_t length() const override { return h_.length; }

    int32_t read(int32_t pos, int32_t n, void *buf) override {
        if (broken_) return broken();
        if (in_memory_) {
            if (pos >= h_.length || n <= 0) return 0;
            int32_t want = std::min(n, h_.length - pos);
            std::memcpy(buf, image_.data() + pos, static_cast<size_t>(want));
            return want;
        }
        if (writer_.encoder && !end_stream()) return -1;
        if (pos >= h_.length || n <= 0) return 0;
        if (!reader_.decoder || pos < reader_.pos) {
            if (!open_reader(reader_)) return -1;
        }
        if (!skip_to(reader_, pos)) return -1;
        int32_t want = std::min(n, h_.length - pos);
        if (!decode_exact(reader_, static_cast<uint8_t *>(buf), want)) return -1;
        return want;
    }

    int32_t write(int32_t pos, int32_t n, const void *buf) override {
        if (n <= 0) return 0;
        if (int64_t{pos} + n > kMaxOffset) {
            NQX_ERROR(NQX_E_TOO_LARGE);
            return -1;
        }
        if (broken_) return broken();
        const bool appends = writer_.encoder && pos == h_.length;
        const bool reencode_once = !writer_.encoder && pos == h_.length && !reencoded_;
        if (in_memory_ || (!appends && !reencode_once && h_.length > 0)) {
            if (!in_memory_ && !load_image()) {
                broken_ = true;  // the element's bytes could not be had: nothing can be written
                return -1;
            }
            return write_image(pos, n, static_cast<const uint8_t *>(buf)) ? n : -1;
        }
        if (!appends) {
            reencoded_ = h_.length > 0;
            if (!reencode(pos, n, static_cast<const uint8_t *>(buf))) {
                if (writer_.encoder) broken_ = true;  // a new stream was begun and is incomplete
                return -1;
            }
            return n;
        }
        if (!writer_.encoder->write(static_cast<const uint8_t *>(buf), static_cast<size_t>(n), *writer_.sink)) {
            broken_ = true;  // the stream may hold part of these bytes
            return -1;
        }
        h_.length += n;
        return n;
    }

    nqx_error_t finish() override {
        if (in_memory_ && !broken_) encode_image();
        if (writer_.encoder) end_stream();
        if (broken_) {
            // The header keeps the stream it had; the streams this access made go.
            for (size_t s : made_) record_.dir().set(s, DD{});
            made_.clear();
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        if (!changed_) return NQX_E_NONE;
        nqx_error_t e = commit_special_header(record_, slot_, encode(h_));
        if (e != NQX_E_NONE) return e;
        // The streams this element no longer uses: their slots become empty.
        for (size_t s : retired_) record_.dir().set(s, DD{});
        retired_.clear();
        made_.clear();
        changed_ = false;
        return NQX_E_NONE;
    }

    // Encodes n bytes from a source storage as the element's whole data.
    bool fill_from(Storage &src, int32_t n) {
        if (!start_writer()) return false;
        std::vector<uint8_t> piece(codec::kBufferSize);
        for (int32_t done = 0; done < n;) {
            int32_t take = std::min<int32_t>(static_cast<int32_t>(piece.size()), n - done);
            if (src.read(done, take, piece.data()) != take) return false;
            if (!writer_.encoder->write(piece.data(), static_cast<size_t>(take), *writer_.sink)) return false;
            done += take;
        }
        h_.length = n;
        return true;
    }

private:
    bool open_reader(ReadStream &rs) {
        rs = ReadStream{};
        if (h_.data_ref == 0) return true;  // empty: nothing to decode
        size_t s = record_.dir().find(NQX_TAG_SPECIAL_DATA, h_.data_ref);
        if (s == kNoSlot || NQX_IS_SPECIAL_TAG(record_.dir().dd(s).tag)) {
            NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
            return false;
        }
        nqx_error_t e;
        rs.data = open_plain(record_, s, 0, &e);
        if (!rs.data) return false;
        rs.decoder = codec::make_decoder(h_.comp_type, h_.params);
        if (!rs.decoder) return false;
        rs.source = std::make_unique<StorageSource>(*rs.data);
        return true;
    }

    // Produces exactly n bytes into out (null: discard them).
    bool decode_exact(ReadStream &rs, uint8_t *out, int32_t n) {
        std::vector<uint8_t> scratch;
        if (out == nullptr) scratch.resize(std::min<size_t>(codec::kBufferSize, static_cast<size_t>(n)));
        for (int32_t done = 0; done < n;) {
            int32_t want = out ? n - done : std::min<int32_t>(static_cast<int32_t>(scratch.size()), n - done);
            int32_t got = rs.decoder ? rs.decoder->read(out ? out + done : scratch.data(), want, *rs.source) : 0;
            if (got < 0) return false;
            if (got == 0) {
                NQX_ERROR(NQX_E_CODEC);  // the stream is shorter than the element
                return false;
            }
            done += got;
            rs.pos += got;
        }
        return true;
    }

    bool skip_to(ReadStream &rs, int32_t pos) { return pos <= rs.pos || decode_exact(rs, nullptr, pos - rs.pos); }

    bool start_writer() {
        writer_ = WriteStream{};
        // The codec first: parameters no codec takes leave nothing behind.
        auto encoder = codec::make_encoder(h_.comp_type, h_.params);
        if (!encoder) return false;
        writer_.ref = record_.new_special_ref();
        if (writer_.ref == 0) {
            NQX_ERROR(NQX_E_NO_REF);
            return false;
        }
        int32_t at = record_.allocate(0);
        if (at < 0) return false;
        writer_.slot = record_.create_element(NQX_TAG_SPECIAL_DATA, writer_.ref, at, 0);
        if (writer_.slot == kNoSlot) return false;
        made_.push_back(writer_.slot);
        nqx_error_t e;
        writer_.data = open_plain(record_, writer_.slot, 0, &e);
        if (!writer_.data) return false;
        // Both or neither: a writer without its sink would be ended later.
        auto sink = std::make_unique<StorageSink>(*writer_.data);
        writer_.encoder = std::move(encoder);
        writer_.sink = std::move(sink);
        changed_ = true;
        return true;
    }

    // Ends the stream being written; it becomes the element's stream.
    bool end_stream() {
        bool ok = writer_.encoder->finish(*writer_.sink);
        writer_.encoder.reset();
        if (!ok || writer_.data->finish() != NQX_E_NONE) {
            broken_ = true;
            return false;
        }
        record_.dir().commit(writer_.slot);  // also when the stream is empty
        h_.comp_size = writer_.sink->size();
        h_.data_ref = writer_.ref;
        reader_ = ReadStream{};
        return true;
    }

    // Writes the element anew: the old bytes before pos, zeros up to pos when
    // it lies past the end, the new bytes, then the old bytes after them.
    bool reencode(int32_t pos, int32_t n, const uint8_t *buf) {
        if (writer_.encoder && !end_stream()) return false;
        ReadStream old;
        if (!open_reader(old)) return false;
        size_t old_slot = h_.data_ref == 0 ? kNoSlot : record_.dir().find(NQX_TAG_SPECIAL_DATA, h_.data_ref);
        int32_t old_len = h_.length;
        if (!start_writer()) return false;
        std::vector<uint8_t> piece(codec::kBufferSize);
        auto copy_old = [&](int32_t upto) {
            while (old.pos < upto) {
                int32_t take = std::min<int32_t>(static_cast<int32_t>(piece.size()), upto - old.pos);
                if (!decode_exact(old, piece.data(), take) ||
                    !writer_.encoder->write(piece.data(), static_cast<size_t>(take), *writer_.sink))
                    return false;
            }
            return true;
        };
        if (!copy_old(std::min(pos, old_len))) return false;
        std::fill(piece.begin(), piece.end(), 0);
        for (int32_t gap = pos - old_len; gap > 0;) {
            int32_t take = std::min<int32_t>(static_cast<int32_t>(piece.size()), gap);
            if (!writer_.encoder->write(piece.data(), static_cast<size_t>(take), *writer_.sink)) return false;
            gap -= take;
        }
        if (!writer_.encoder->write(buf, static_cast<size_t>(n), *writer_.sink)) return false;
        int32_t end = pos + n;
        if (end < old_len) {
            if (!skip_to(old, end) || !copy_old(old_len)) return false;
        }
        h_.length = std::max(old_len, end);
        if (old_slot != kNoSlot) retired_.push_back(old_slot);
        return true;
    }

    // Takes the element's bytes into memory; its current stream is
    // superseded when the access ends.
    bool load_image() {
        if (writer_.encoder && !end_stream()) return false;
        ReadStream old;
        if (!open_reader(old)) return false;
        try {
            image_.resize(static_cast<size_t>(h_.length));
        } catch (const std::bad_alloc &) {
            NQX_ERROR(NQX_E_NO_MEMORY);
            return false;
        }
        if (!decode_exact(old, image_.data(), h_.length)) {
            image_ = {};
            return false;
        }
        if (h_.data_ref != 0) {
            size_t old_slot = record_.dir().find(NQX_TAG_SPECIAL_DATA, h_.data_ref);
            if (old_slot != kNoSlot && !drop_own_stream(old_slot)) retired_.push_back(old_slot);
        }
        reader_ = ReadStream{};
        in_memory_ = true;
        changed_ = true;
        return true;
    }

    // A stream this access wrote, that no header on disk names, is dropped
    // and its room given back when nothing was allocated after it, so that
    // the stream encoded at the end takes its place.
    bool drop_own_stream(size_t slot) {
        auto made = std::find(made_.begin(), made_.end(), slot);
        if (made == made_.end()) return false;
        const DD dd = record_.dir().dd(slot);
        if (!record_.release_allocation(dd.offset, int64_t{dd.offset} + dd.length)) return false;
        record_.dir().set(slot, DD{});
        made_.erase(made);
        return true;
    }

    // A write into the element in memory; a gap before pos reads as zeros.
    bool write_image(int32_t pos, int32_t n, const uint8_t *buf) {
        const size_t end = static_cast<size_t>(pos) + static_cast<size_t>(n);
        if (end > image_.size()) {
            try {
                image_.resize(end, 0);
            } catch (const std::bad_alloc &) {
                NQX_ERROR(NQX_E_NO_MEMORY);
                return false;
            }
        }
        std::memcpy(image_.data() + pos, buf, static_cast<size_t>(n));
        h_.length = std::max(h_.length, static_cast<int32_t>(end));
        return true;
    }

    // Encodes the element in memory as its one new stream.
    void encode_image() {
        in_memory_ = false;
        std::vector<uint8_t> image = std::move(image_);
        image_ = {};
        if (!start_writer()) {
            broken_ = true;
            return;
        }
        for (size_t done = 0; done < image.size();) {
            size_t take = std::min(image.size() - done, static_cast<size_t>(codec::kBufferSize));
            if (!writer_.encoder->write(image.data() + done, take, *writer_.sink)) {
                broken_ = true;
                return;
            }
            done += take;
        }
    }

    // After a write failed part way, the element's length and its streams no
    // longer agree: the access refuses reads and writes, and its end reports
    // the failure instead of recording such a header.
    int32_t broken() {
        NQX_ERROR(NQX_E_WRITE);
        return -1;
    }

    FileRecord &record_;
    size_t slot_;
    Header h_;
    ReadStream reader_;
    WriteStream writer_;
    std::vector<size_t> retired_;
    std::vector<size_t> made_;  // stream slots this access created
    bool changed_ = false;
    bool broken_ = false;
    bool reencoded_ = false;  // this access re-encoded the element once already
    bool in_memory_ = false;  // the element's bytes are image_, encoded at the end
    std::vector<uint8_t> image_;
};

}  // namespace

nqx_error_t describe(const SpecialHeader &header, nqx_special_info *info) {
    Header h;
    if (!decode(header, &h)) return damaged_header();
    // Types the library cannot decode are reported as stored.
    info->comp_type = h.comp_type;
    info->model_type = h.model_type;
    info->comp_size = h.comp_size;
    info->comp_params = h.params;
    return NQX_E_NONE;
}

std::unique_ptr<Storage> open(FileRecord &record, size_t slot, const SpecialHeader &header,
                              nqx_error_t *error) {
    Header h;
    if (!decode(header, &h)) return damaged_open(error);
    if (h.model_type != NQX_MODEL_STANDARD || !codec::supported(h.comp_type) || h.comp_type == NQX_COMP_NONE) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        *error = NQX_E_UNSUPPORTED;
        return nullptr;
    }
    return opened(std::make_unique<CompressedStorage>(record, slot, h), true, error);
}

}  // namespace nqx::compressed

namespace nqx {
const SpecialKind kCompressedKind{NQX_SPECIAL_COMPRESSED, compressed::describe, compressed::open};
}  // namespace nqx

using namespace nqx;

extern "C" int32_t HCcreate(int32_t file_id, uint16_t tag, uint16_t ref, int32_t model_type,
                            int32_t comp_type, const nqx_comp_params *params) try {
    ApiScope scope;
    FileRecord *r = special_create_file(file_id, tag, ref, comp_type != NQX_COMP_NONE);
    if (r == nullptr) return -1;
    if (model_type != NQX_MODEL_STANDARD) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        return -1;
    }
    compressed::Header h;
    h.model_type = model_type;
    h.comp_type = comp_type;
    if (codec::normalize(comp_type, params, &h.params) != NQX_E_NONE) return -1;

    size_t slot = r->dir().find(tag, ref);
    if (slot != kNoSlot) {
        if (NQX_IS_SPECIAL_TAG(r->dir().dd(slot).tag)) {
            NQX_ERROR(NQX_E_UNSUPPORTED);  // only a plain element is compressed in place
            return -1;
        }
        nqx_error_t e;
        auto src = open_plain(*r, slot, 0, &e);
        if (!src) return -1;
        h.length = src->length();
        int64_t fixed = codec::fixed_length(comp_type, h.params);
        if (fixed >= 0 && h.length != fixed) {
            NQX_ERROR(NQX_E_CODEC_LENGTH);  // the plain element stays as it is
            return -1;
        }
        compressed::CompressedStorage cs(*r, slot, h);
        if (!cs.fill_from(*src, h.length) || cs.finish() != NQX_E_NONE) return -1;
        return open_created_special(*r, file_id, slot, h.length);
    }
    slot = new_special_slot(*r, tag, ref);
    if (slot == kNoSlot) return -1;
    return open_new_special(*r, file_id, slot, compressed::encode(h), 0);
} NQX_API_CATCH(-1)

extern "C" int32_t HCcopy(int32_t from_id, uint16_t tag, uint16_t ref, int32_t to_id) try {
    ApiScope scope;
    FileRecord *src = file_from_id(from_id);
    if (src == nullptr) return -1;
    FileRecord *dst = special_create_file(to_id, tag, ref, true);
    if (dst == nullptr) return -1;
    const uint16_t base = NQX_BASE_TAG(tag);
    size_t from = src->dir().find(tag, ref);
    if (from == kNoSlot) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return -1;
    }
    if (!NQX_IS_SPECIAL_TAG(src->dir().dd(from).tag)) {
        NQX_ERROR(NQX_E_NOT_SPECIAL);
        return -1;
    }
    SpecialHeader sh;
    if (read_special_header(*src, from, &sh) != NQX_E_NONE) return -1;
    if (sh.kind != NQX_SPECIAL_COMPRESSED) {
        NQX_ERROR(NQX_E_NOT_SPECIAL);
        return -1;
    }
    compressed::Header h;
    if (!compressed::decode(sh, &h)) {
        damaged_header();
        return -1;
    }
    if (dst->dir().find(base, ref) != kNoSlot) {
        NQX_ERROR(NQX_E_EXISTS);
        return -1;
    }
    std::vector<uint8_t> stream;
    if (h.data_ref != 0) {
        size_t s = src->dir().find(NQX_TAG_SPECIAL_DATA, h.data_ref);
        if (s == kNoSlot || NQX_IS_SPECIAL_TAG(src->dir().dd(s).tag)) {
            damaged_header();
            return -1;
        }
        nqx_error_t e;
        auto data = open_plain(*src, s, 0, &e);  // checks the range against the file
        if (!data) return -1;
        stream.resize(static_cast<size_t>(data->length()));
        if (data->read(0, data->length(), stream.data()) != data->length()) return -1;
    }
    // The stream first, then the header that points at it; a failure takes
    // back what was made.
    size_t slot = new_special_slot(*dst, base, ref);
    if (slot == kNoSlot) return -1;
    size_t stream_slot = kNoSlot;
    auto undo = [&] {
        if (stream_slot != kNoSlot) dst->dir().set(stream_slot, DD{});
        dst->dir().set(slot, DD{});
        return -1;
    };
    if (h.data_ref != 0) {
        h.data_ref = dst->put_special_data(stream);
        if (h.data_ref == 0) return undo();
        stream_slot = dst->dir().find(NQX_TAG_SPECIAL_DATA, h.data_ref);
    }
    if (commit_special_header(*dst, slot, compressed::encode(h)) != NQX_E_NONE) return undo();
    return dst->flush_directory() == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)
