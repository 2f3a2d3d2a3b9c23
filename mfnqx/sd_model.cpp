// Reading and writing a dataset's records (group, dimensions, number type,
// description) and the file attribute record.  Every record read is checked
// whole before any of it is used: a damaged one makes its dataset fail with
// NQX_E_DAMAGED_DATASET and touches nothing else.
#include <algorithm>
#include <vector>

#include "sd_internal.h"

namespace mfnqx {
namespace {

constexpr int32_t kRecordPiece = 1 << 20;

// The bytes of a whole element of at most max bytes; a missing, oversized or
// short one is damage of the dataset, a read that failed is that failure.
Result<std::vector<uint8_t>> read_record(int32_t hfile, uint16_t tag, uint16_t ref, int32_t max) {
    using R = Result<std::vector<uint8_t>>;
    int32_t len = Hlength(hfile, tag, ref);
    // A negative length can mean that the element is missing or that the look-up ran out of
    // memory; the error stack tells the two apart.
    if (len < 0 || len > max) return R::fail(memory_ran_out() ? NQX_E_NO_MEMORY : NQX_E_DAMAGED_DATASET);
    int32_t aid = Hstartread(hfile, tag, ref);
    if (aid == -1) {
        // The code is read at once, since the next call into the library clears the stack. A
        // failed read or a lack of memory keeps its own code; the rest counts as damage.
        const nqx_error_t e = HEvalue(1);
        return R::fail(e == NQX_E_READ || e == NQX_E_NO_MEMORY ? e : NQX_E_DAMAGED_DATASET);
    }
    // Read in pieces, so that memory follows the bytes the element really
    // gives, not the length it claims: its first read fails when it does
    // not lie inside the file.
    std::vector<uint8_t> bytes;
    nqx_error_t code = NQX_E_NONE;
    while (code == NQX_E_NONE && bytes.size() < static_cast<size_t>(len)) {
        const size_t at = bytes.size();
        // For a length of 2500000 the pieces are 1048576, 1048576 and 402848 bytes. A length of 0
        // skips the loop and gives an empty vector, which the decoder has to judge.
        const int32_t piece = std::min<int32_t>(kRecordPiece, len - static_cast<int32_t>(at));
        bytes.resize(at + static_cast<size_t>(piece));
        if (Hread(aid, piece, bytes.data() + at) != piece) code = HEvalue(1) ? HEvalue(1) : NQX_E_READ;
    }
    Hendaccess(aid);
    if (code == NQX_E_NO_MEMORY) {
        // Again after the end of the access, which cleared the stack: the
        // caller's report gives it rather than damage.
        HEpush(code, __func__, __FILE_NAME__, __LINE__);
        return R::fail(code);
    }
    if (code != NQX_E_NONE) return R::fail(code == NQX_E_READ ? NQX_E_READ : NQX_E_DAMAGED_DATASET);
    return bytes;
}

// Goes by the length, not by a closing zero byte, and copies, so the string outlives the record's
// bytes.
std::string text(nqx_sd_text t) { return std::string(t.ptr, t.len); }

// Borrows the string's bytes, so s must live until the record is written. The length has 16 bits:
// a text must not pass 65535 bytes.
nqx_sd_text view(const std::string &s) {
    nqx_sd_text t;
    t.ptr = s.c_str();
    t.len = static_cast<uint16_t>(s.size());
    return t;
}

// Appends to out and stops at the first bad attribute. It returns nothing: the caller has to ask
// the reader whether the list was whole.
void get_attrs(nqx_sd_reader *r, std::vector<Attr> *out) {
    uint16_t n = nqx_sd_get_attr_count(r);
    for (uint16_t i = 0; i < n && !r->bad; i++) {
        nqx_sd_attr a;
        nqx_sd_get_attr(r, &a);
        if (r->bad) return;
        Attr x;
        x.name = text(a.name);
        x.number_type = a.number_type;
        x.count = a.count;
        x.values.assign(a.values, a.values + static_cast<size_t>(a.count) * nqx_sd_type_size(a.number_type));
        out->push_back(std::move(x));
    }
}

void put_attrs(nqx_sd_writer *w, const std::vector<Attr> &attrs) {
    nqx_sd_put_u16(w, static_cast<uint16_t>(attrs.size()));
    for (const Attr &x : attrs) {
        nqx_sd_attr a;
        a.name = view(x.name);
        a.number_type = x.number_type;
        a.count = x.count;
        a.values = x.values.data();
        nqx_sd_put_attr(w, &a);
    }
}

// The order is the format: the head, then each dimension with its attributes right behind it, then
// the dataset's own attributes. decode_desc reads in the same order, so the two must change
// together. Dimension sizes are left to the dimension record, and d.dims must hold d.rank entries,
// because the reader goes by the rank.
void encode_desc(nqx_sd_writer *w, const Dataset &d) {
    nqx_sd_desc_head h;
    h.version = NQX_SD_RECORD_VERSION;
    h.flags = d.coord ? NQX_SD_FLAG_COORD : 0;
    h.name = view(d.name);
    h.label = view(d.label);
    h.unit = view(d.unit);
    h.format = view(d.format);
    h.coordsys = view(d.coordsys);
    h.rank = static_cast<uint16_t>(d.rank);
    nqx_sd_put_desc_head(w, &h);
    for (const Dim &dim : d.dims) {
        nqx_sd_dim_desc dd;
        dd.name = view(dim.name);
        dd.label = view(dim.label);
        dd.unit = view(dim.unit);
        dd.format = view(dim.format);
        dd.scale_ref = dim.scale_ref;
        nqx_sd_put_dim_desc(w, &dd);
        put_attrs(w, dim.attrs);
    }
    put_attrs(w, d.attrs);
}

// Needs rank and dims set from the dimension record beforehand, since it walks d->dims. It fills d
// as it goes, so after a false result d may be half filled, and load_dataset drops it.
bool decode_desc(const std::vector<uint8_t> &bytes, Dataset *d) {
    nqx_sd_reader r = nqx_sd_reader_init(bytes.data(), bytes.size());
    nqx_sd_desc_head h;
    nqx_sd_get_desc_head(&r, &h);
    if (r.bad || h.rank != d->rank) return false;
    d->coord = (h.flags & NQX_SD_FLAG_COORD) != 0;
    d->name = text(h.name);
    d->label = text(h.label);
    d->unit = text(h.unit);
    d->format = text(h.format);
    d->coordsys = text(h.coordsys);
    for (Dim &dim : d->dims) {
        nqx_sd_dim_desc dd;
        nqx_sd_get_dim_desc(&r, &dd);
        if (r.bad) return false;
        dim.name = text(dd.name);
        dim.label = text(dd.label);
        dim.unit = text(dd.unit);
        dim.format = text(dd.format);
        dim.scale_ref = dd.scale_ref;
        get_attrs(&r, &dim.attrs);
    }
    get_attrs(&r, &d->attrs);
    // A coordinate variable is the scale of one dimension: rank 1.
    if (d->coord && d->rank != 1) return false;
    return nqx_sd_reader_done(&r) != 0;
}

// Runs put twice: the first pass has no buffer and serves to find the length, the second fills a
// buffer of that size. put must therefore give the same bytes both times.
template <typename F>
std::vector<uint8_t> encode_with(F &&put) {
    nqx_sd_writer m = nqx_sd_writer_init(nullptr, 0);
    put(&m);
    std::vector<uint8_t> out(m.pos);
    nqx_sd_writer w = nqx_sd_writer_init(out.data(), out.size());
    put(&w);
    return out;
}

nqx_error_t put_element(int32_t hfile, uint16_t tag, uint16_t ref, const std::vector<uint8_t> &bytes) {
    // read_record is given the same limit for descriptions and file attributes, so one too large
    // to be read back is refused here. It also keeps the size within an int32_t.
    if (bytes.size() > static_cast<size_t>(kMaxDescBytes)) return NQX_E_TOO_LARGE;
    int32_t n = static_cast<int32_t>(bytes.size());
    return Hputelement(hfile, tag, ref, bytes.data(), n) == n ? NQX_E_NONE : last_error(NQX_E_WRITE);
}

nqx_error_t write_group(SdFile &f, const Dataset &d) {
    int32_t g = DFdisetup(4);
    if (g == -1) return last_error();
    bool ok = DFdiput(g, NQX_TAG_SD_DIMS, d.dims_ref) == 0 && DFdiput(g, NQX_TAG_NUMBER_TYPE, d.nt_ref) == 0 &&
              DFdiput(g, NQX_TAG_SD_DATA, d.data_ref) == 0 &&
              (d.desc_ref == 0 || DFdiput(g, NQX_TAG_SD_DESC, d.desc_ref) == 0);
    if (!ok) {
        // Fetched before the DFdiwrite below clears the stack.
        nqx_error_t e = last_error();
        DFdiwrite(-1, g, 0, 0);  // releases the handle
        return e;
    }
    return DFdiwrite(f.hfile, g, NQX_TAG_SD_GROUP, d.ref) == 0 ? NQX_E_NONE : last_error(NQX_E_WRITE);
}

}  // namespace

Result<std::shared_ptr<Dataset>> load_dataset(SdFile &f, uint16_t ref) {
    using R = Result<std::shared_ptr<Dataset>>;
    // A dataset already loaded is shared, so a change made through one id is seen through another.
    if (auto it = f.loaded.find(ref); it != f.loaded.end()) return it->second;
    auto d = std::make_shared<Dataset>();
    d->ref = ref;
    int32_t g = DFdiread(f.hfile, NQX_TAG_SD_GROUP, ref);
    if (g == -1) return R::fail(NQX_E_DAMAGED_DATASET);
    uint16_t tag = 0, mref = 0;
    bool duplicate = false;
    while (DFdiget(g, &tag, &mref) == 0) {
        uint16_t *slot = tag == NQX_TAG_SD_DIMS      ? &d->dims_ref
                         : tag == NQX_TAG_NUMBER_TYPE ? &d->nt_ref
                         : tag == NQX_TAG_SD_DATA     ? &d->data_ref
                         : tag == NQX_TAG_SD_DESC     ? &d->desc_ref
                                                      : nullptr;
        if (slot == nullptr) continue;  // members of other kinds are not ours to judge
        // Zero marks an empty slot, so a second member of the same kind shows as a slot already
        // filled: data refs 5 and then 7 count as a duplicate. A member with ref 0 is refused
        // because it would look like an empty slot.
        if (*slot != 0 || mref == 0) duplicate = true;
        *slot = mref;
    }
    // The description may be missing; the other three may not.
    if (duplicate || d->dims_ref == 0 || d->nt_ref == 0 || d->data_ref == 0) return R::fail(NQX_E_DAMAGED_DATASET);

    auto nt = read_record(f.hfile, NQX_TAG_NUMBER_TYPE, d->nt_ref, NQX_NUMBER_TYPE_RECORD_SIZE);
    if (!nt.ok() || nqx_sd_decode_number_type(nt.value.data(), nt.value.size(), &d->number_type) != 0)
        return R::fail(NQX_E_DAMAGED_DATASET);
    d->value_size = nqx_sd_type_size(d->number_type);

    auto dims = read_record(f.hfile, NQX_TAG_SD_DIMS, d->dims_ref,
                            static_cast<int32_t>(nqx_sd_dims_size(NQX_MAX_RANK)));
    nqx_sd_dims_record dr;
    if (!dims.ok() || nqx_sd_decode_dims(dims.value.data(), dims.value.size(), &dr) != 0 ||
        nqx_sd_data_bytes(dr.rank, dr.dims, d->value_size) < 0)
        return R::fail(NQX_E_DAMAGED_DATASET);
    d->rank = dr.rank;
    d->dims.resize(dr.rank);
    for (int i = 0; i < dr.rank; i++) d->dims[static_cast<size_t>(i)].size = dr.dims[i];

    if (d->desc_ref != 0) {
        auto desc = read_record(f.hfile, NQX_TAG_SD_DESC, d->desc_ref, kMaxDescBytes);
        if (!desc.ok() || !decode_desc(desc.value, d.get())) return R::fail(NQX_E_DAMAGED_DATASET);
    }
    // A group may name its data before any are written, so a missing element is noted here and is
    // no damage.
    d->data_exists = Hexist(f.hfile, NQX_TAG_SD_DATA, d->data_ref) == 0;
    // Stored after the checks have passed, so a damaged dataset is not kept and a later call reads
    // it afresh.
    f.loaded[ref] = d;
    return d;
}

nqx_error_t save_desc(SdFile &f, Dataset &d) {
    if (!f.writable) return NQX_E_READ_ONLY;
    std::vector<uint8_t> bytes = encode_with([&](nqx_sd_writer *w) { encode_desc(w, d); });
    bool listed = d.desc_ref != 0;
    // The description takes the dataset's own ref; the tag tells the two elements apart.
    if (!listed) d.desc_ref = d.ref;
    if (nqx_error_t e = put_element(f.hfile, NQX_TAG_SD_DESC, d.desc_ref, bytes)) {
        if (!listed) d.desc_ref = 0;
        return e;
    }
    // A dataset written without a description gets it listed in its group,
    // after the description itself is in the file.
    if (!listed) {
        // On failure desc_ref stays set here; change_desc puts back the 0 with its copy, so a
        // later save still knows that the group lacks the description.
        if (nqx_error_t e = write_group(f, d)) return e;
    }
    return NQX_E_NONE;
}

// The caller must have filled in the refs and dimensions. desc_ref is used as it stands, and with
// 0 write_group would leave the description out of the group.
nqx_error_t write_new_dataset(SdFile &f, Dataset &d) {
    uint8_t nt[NQX_NUMBER_TYPE_RECORD_SIZE];
    nqx_number_type_record ntr = nqx_sd_number_type(d.number_type);
    nqx_encode_number_type(&ntr, nt);
    if (Hputelement(f.hfile, NQX_TAG_NUMBER_TYPE, d.nt_ref, nt, sizeof nt) != sizeof nt) return last_error();
    nqx_sd_dims_record dr{};
    dr.version = NQX_SD_RECORD_VERSION;
    dr.rank = static_cast<uint16_t>(d.rank);
    for (int i = 0; i < d.rank; i++) dr.dims[i] = d.dims[static_cast<size_t>(i)].size;
    std::vector<uint8_t> dims = encode_with([&](nqx_sd_writer *w) { nqx_sd_put_dims(w, &dr); });
    if (nqx_error_t e = put_element(f.hfile, NQX_TAG_SD_DIMS, d.dims_ref, dims)) return e;
    std::vector<uint8_t> desc = encode_with([&](nqx_sd_writer *w) { encode_desc(w, d); });
    if (nqx_error_t e = put_element(f.hfile, NQX_TAG_SD_DESC, d.desc_ref, desc)) return e;
    // The group last: it points at what is written above.
    return write_group(f, d);
}

nqx_error_t load_file_attrs(SdFile &f) {
    if (f.attrs_loaded) return NQX_E_NONE;
    int32_t aid = Hstartread(f.hfile, NQX_TAG_SD_FILE_ATTRS, NQX_WILDCARD);
    if (aid == -1) {
        // Without this test a lack of memory would pass for a file with no attributes, and the
        // next save would write a second record beside the first.
        if (memory_ran_out()) return NQX_E_NO_MEMORY;
        f.attrs_loaded = true;  // none yet
        return NQX_E_NONE;
    }
    uint16_t ref = 0;
    int32_t len = -1;
    // The wildcard search gives no ref by itself; it is needed to read the record here and to
    // rewrite the same element in save_file_attrs.
    Hinquire(aid, nullptr, nullptr, &ref, &len, nullptr, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    if (memory_ran_out()) return NQX_E_NO_MEMORY;
    auto bytes = read_record(f.hfile, NQX_TAG_SD_FILE_ATTRS, ref, kMaxDescBytes);
    if (!bytes.ok()) return memory_ran_out() ? NQX_E_NO_MEMORY : NQX_E_DAMAGED_DATASET;
    nqx_sd_reader r = nqx_sd_reader_init(bytes.value.data(), bytes.value.size());
    std::vector<Attr> attrs;
    if (nqx_sd_get_u16(&r) != NQX_SD_RECORD_VERSION) return NQX_E_DAMAGED_DATASET;
    get_attrs(&r, &attrs);
    if (!nqx_sd_reader_done(&r)) return NQX_E_DAMAGED_DATASET;
    // Taken over once the whole record has passed. Until then attrs_loaded stays false, so a
    // failed load is tried again at the next call.
    f.attrs = std::move(attrs);
    f.attrs_ref = ref;
    f.attrs_loaded = true;
    return NQX_E_NONE;
}

nqx_error_t save_file_attrs(SdFile &f) {
    if (!f.writable) return NQX_E_READ_ONLY;
    // A ref of 0 means that there is no record yet, which can be relied on only after
    // load_file_attrs; owner_of calls that before it hands out save. A new ref is kept even if the
    // write fails, and is used again.
    if (f.attrs_ref == 0) {
        f.attrs_ref = Hnewref(f.hfile);
        if (f.attrs_ref == 0) return last_error(NQX_E_NO_REF);
    }
    std::vector<uint8_t> bytes = encode_with([&](nqx_sd_writer *w) {
        nqx_sd_put_u16(w, NQX_SD_RECORD_VERSION);
        put_attrs(w, f.attrs);
    });
    return put_element(f.hfile, NQX_TAG_SD_FILE_ATTRS, f.attrs_ref, bytes);
}

}  // namespace mfnqx
