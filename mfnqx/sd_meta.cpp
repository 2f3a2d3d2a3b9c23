// What describes a dataset besides its values: data strings, dimensions
// (names, strings, scales) and attributes of files, datasets and dimensions.
// Every change is written to the file at once; when the write fails, what is
// in memory goes back to what the file holds.
#include <cstring>
#include <functional>

#include "sd_internal.h"
#include "api_guard.h"

namespace mfnqx {
namespace {

constexpr size_t kMaxText = NQX_SD_MAX_TEXT;

// A null string passes, because the setters take null to mean that a text stays as it is. The scan
// stops after kMaxText + 1 bytes, enough to tell a text of exactly kMaxText bytes, which is
// accepted, from a longer one.
nqx_error_t check_text(const char *s) {
    return s == nullptr || strnlen(s, kMaxText + 1) <= kMaxText ? NQX_E_NONE : NQX_E_BAD_ARGS;
}

// Cuts the text to what fits and closes it with a zero byte: "kelvin" with len 4 gives "kel". A
// null out is skipped, so a caller may leave out strings it does not want.
void copy_text(const std::string &s, char *out, int32_t len) {
    if (out == nullptr || len < 1) return;
    size_t n = std::min(s.size(), static_cast<size_t>(len) - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

struct DatasetRef {
    SdFile *file = nullptr;
    Dataset *ds = nullptr;
    int32_t sd_id = -1;
};

Result<DatasetRef> dataset_ref(int32_t sds_id) {
    nqx_error_t e = NQX_E_NONE;
    Sds *s = sds_of(sds_id, &e);
    if (s == nullptr) return Result<DatasetRef>::fail(e);
    SdFile *f = file_of(s->sd_id, &e);
    if (f == nullptr) return Result<DatasetRef>::fail(e);
    return DatasetRef{f, s->ds.get(), s->sd_id};
}

struct DimRef {
    DatasetRef d;
    int32_t index = 0;
    Dim *dim() const { return &d.ds->dims[static_cast<size_t>(index)]; }
};

Result<DimRef> dim_ref(int32_t dim_id) {
    nqx_error_t e = NQX_E_NONE;
    int32_t index = 0;
    Sds *s = dim_of(dim_id, &index, &e);
    if (s == nullptr) return Result<DimRef>::fail(e);
    SdFile *f = file_of(s->sd_id, &e);
    if (f == nullptr) return Result<DimRef>::fail(e);
    return DimRef{DatasetRef{f, s->ds.get(), s->sd_id}, index};
}

// Applies a change to a dataset's description and writes it; the change is
// undone in memory when the write fails.
nqx_error_t change_desc(SdFile &f, Dataset &d, const std::function<nqx_error_t(Dataset &)> &change) {
    if (!f.writable) return NQX_E_READ_ONLY;
    // Copies the whole dataset, since a change may touch strings, dimensions or attributes. A
    // change that returns an error gets no undo, so it must do its checks before altering
    // anything.
    Dataset before = d;
    if (nqx_error_t e = change(d)) return e;
    nqx_error_t e = save_desc(f, d);
    if (e != NQX_E_NONE) {
        // The access handle is live state, not description, so the current one is kept over the
        // copied one. The copy does take back desc_ref, which save_desc leaves set when the group
        // write fails; the next save then tries again to list the description.
        int32_t access = d.access;
        d = before;
        d.access = access;
    }
    return e;
}

// The scale dataset of a dimension, checked to be one.
Result<std::shared_ptr<Dataset>> scale_of(SdFile &f, const Dim &dim) {
    using R = Result<std::shared_ptr<Dataset>>;
    if (dim.scale_ref == 0) return R::fail(NQX_E_NO_SCALE);
    auto s = load_dataset(f, dim.scale_ref);
    if (!s.ok()) return s;
    const Dataset &c = *s.value;
    // scale_ref comes from the file and could name any dataset. A usable scale has the coord flag,
    // rank 1 and the dimension's size, say 10 values for a size of 10. The rank is tested before
    // dims[0] is touched.
    if (!c.coord || c.rank != 1 || c.dims[0].size != dim.size) return R::fail(NQX_E_DAMAGED_DATASET);
    return s;
}

std::string dim_name(const Dim &dim, int32_t index) {
    if (!dim.name.empty()) return dim.name;
    char buf[NQX_SD_MAX_NAME + 1];
    nqx_sd_derived_dim_name(index, buf);
    return buf;
}

// The attribute list an id owns, and how to write it back.
struct Owner {
    // Points into the live file, dataset or dimension. Changes go into a copy of the list that is
    // handed to save, not through this pointer.
    std::vector<Attr> *attrs = nullptr;
    std::function<nqx_error_t(std::vector<Attr> &&)> save;  // writes the new list
};

// Tries the file range, then the dataset range, and takes anything else for a dimension id, so an
// id of no kind is left to dim_ref to reject.
Result<Owner> owner_of(int32_t id) {
    using R = Result<Owner>;
    nqx_error_t e = NQX_E_NONE;
    if (is_file_id(id)) {
        SdFile *f = file_of(id, &e);
        // File attributes are read at first use, unlike those of datasets and dimensions, which
        // come with the description.
        if (nqx_error_t le = load_file_attrs(*f)) return R::fail(le);
        Owner o;
        o.attrs = &f->attrs;
        o.save = [f](std::vector<Attr> &&list) {
            if (!f->writable) return NQX_E_READ_ONLY;
            // The old list is moved aside, not copied, and moved back when the write fails, so
            // that memory and file agree again.
            std::vector<Attr> before = std::move(f->attrs);
            f->attrs = std::move(list);
            nqx_error_t se = save_file_attrs(*f);
            if (se != NQX_E_NONE) f->attrs = std::move(before);
            return se;
        };
        return o;
    }
    if (is_sds_id(id)) {
        auto d = dataset_ref(id);
        if (!d.ok()) return R::fail(d.error);
        Owner o;
        o.attrs = &d.value.ds->attrs;
        // Copied by value into the callback, because d ends with this function while save runs
        // later. The inner lambda may capture by reference: change_desc calls it before returning.
        DatasetRef dr = d.value;
        o.save = [dr](std::vector<Attr> &&list) {
            return change_desc(*dr.file, *dr.ds, [&](Dataset &x) {
                x.attrs = std::move(list);
                return NQX_E_NONE;
            });
        };
        return o;
    }
    auto dm = dim_ref(id);
    if (!dm.ok()) return R::fail(dm.error);
    DimRef r = dm.value;
    Owner o;
    o.attrs = &r.dim()->attrs;
    o.save = [r](std::vector<Attr> &&list) {
        return change_desc(*r.d.file, *r.d.ds, [&](Dataset &x) {
            x.dims[static_cast<size_t>(r.index)].attrs = std::move(list);
            return NQX_E_NONE;
        });
    };
    return o;
}

// Adds an attribute or replaces the one of the same name, working on a copy of the owner's list.
// The id is checked first, so an unknown id is reported ahead of a bad argument.
nqx_error_t set_attr(int32_t id, const char *name, int32_t number_type, int32_t count, const void *values) {
    auto o = owner_of(id);
    if (!o.ok()) return o.error;
    if (nqx_error_t e = check_name(name, false)) return e;
    int32_t size = nqx_sd_type_size(number_type);
    if (size == 0) return NQX_E_BAD_NUMBER_TYPE;
    if (count < 1 || count > NQX_SD_ATTR_MAX_VALUES || values == nullptr) return NQX_E_BAD_ARGS;
    Attr a;
    a.name = name;
    // The native flag is dropped since the values are turned to big-endian just below; 3 values of
    // 4 bytes become 12 stored bytes.
    a.number_type = number_type & ~NQX_NT_NATIVE;
    a.count = count;
    auto *v = static_cast<const uint8_t *>(values);
    a.values.assign(v, v + static_cast<size_t>(count) * static_cast<size_t>(size));
    to_big_endian(a.values.data(), count, size);
    std::vector<Attr> list = *o.value.attrs;
    bool replaced = false;
    for (Attr &x : list)
        if (x.name == a.name) {
            // Replaced where it stands, so the attribute keeps its index.
            x = a;
            replaced = true;
        }
    if (!replaced) {
        // The limit holds back growth alone: a full list still takes new values for a name it
        // already has.
        if (list.size() >= NQX_SD_MAX_ATTRS) return NQX_E_BAD_ARGS;
        list.push_back(std::move(a));
    }
    return o.value.save(std::move(list));
}

Result<const Attr *> attr_at(int32_t id, int32_t index) {
    auto o = owner_of(id);
    if (!o.ok()) return Result<const Attr *>::fail(o.error);
    if (index < 0 || static_cast<size_t>(index) >= o.value.attrs->size())
        return Result<const Attr *>::fail(NQX_E_NO_ATTRIBUTE);
    // The pointer outlives the Owner because it points into the list of the file, dataset or
    // dimension itself. It holds until that list next changes.
    return &(*o.value.attrs)[static_cast<size_t>(index)];
}

// Keeps a scale as a rank-1 dataset of its own, linked through scale_ref. A new one is created,
// marked, filled and closed before it is linked, so a failure before the last step leaves the
// dimension's description as it was.
nqx_error_t set_dim_scale(int32_t dim_id, int32_t count, int32_t number_type, const void *data) {
    auto dm = dim_ref(dim_id);
    if (!dm.ok()) return dm.error;
    DimRef r = dm.value;
    SdFile &f = *r.d.file;
    Dim &dim = *r.dim();
    // A scale has exactly one value per step of the dimension: for a size of 5, a count of 4 or 6
    // is refused.
    if (count != dim.size || data == nullptr) return NQX_E_BAD_ARGS;
    if (nqx_sd_type_size(number_type) == 0) return NQX_E_BAD_NUMBER_TYPE;
    if (!f.writable) return NQX_E_READ_ONLY;
    // An existing scale of the same type takes the new values in place.
    if (auto old = scale_of(f, dim); old.ok() && old.value->number_type == (number_type & ~NQX_NT_NATIVE))
        return whole_data(f, *old.value, const_cast<void *>(data), true);
    std::string name = dim_name(dim, r.index);
    auto created = create_dataset(r.d.sd_id, name.c_str(), number_type, 1, &count);
    if (!created.ok()) return created.error;
    nqx_error_t e = NQX_E_NONE;
    Sds *s = sds_of(created.value, &e);
    // Keeps the dataset alive past remove_sds, which drops the selection that create_dataset made;
    // the caller gets no id for it.
    std::shared_ptr<Dataset> scale = s->ds;
    remove_sds(created.value);
    // scale_of refuses a dataset without this flag, so it must be in the file before the dimension
    // points here.
    e = change_desc(f, *scale, [](Dataset &x) {
        x.coord = true;
        return NQX_E_NONE;
    });
    if (e == NQX_E_NONE) e = whole_data(f, *scale, const_cast<void *>(data), true);
    // Runs after a failed write too, so that the access is ended either way. The earlier failure
    // is the one returned.
    nqx_error_t end = end_data_access(*scale);
    if (e == NQX_E_NONE) e = end;
    if (e != NQX_E_NONE) return e;
    uint16_t ref = scale->ref;
    return change_desc(f, *r.d.ds, [&](Dataset &x) {
        x.dims[static_cast<size_t>(r.index)].scale_ref = ref;
        return NQX_E_NONE;
    });
}

int32_t status(nqx_error_t e, const char *function) {
    if (e == NQX_E_NONE) return 0;
    report(e, function);
    return -1;
}

}  // namespace
}  // namespace mfnqx

using namespace mfnqx;

extern "C" {

int32_t SDsetdatastrs(int32_t sds_id, const char *label, const char *unit, const char *format,
                      const char *coordsys) try {
    HEclear();
    auto d = dataset_ref(sds_id);
    nqx_error_t e = d.ok() ? NQX_E_NONE : d.error;
    // A null string passes and is left unchanged below, while an empty one clears the stored text.
    // The loop keeps the first error.
    for (const char *s : {label, unit, format, coordsys})
        if (e == NQX_E_NONE) e = check_text(s);
    if (e == NQX_E_NONE)
        e = change_desc(*d.value.file, *d.value.ds, [&](Dataset &x) {
            if (label) x.label = label;
            if (unit) x.unit = unit;
            if (format) x.format = format;
            if (coordsys) x.coordsys = coordsys;
            return NQX_E_NONE;
        });
    return status(e, __func__);
} NQX_API_CATCH(-1)

int32_t SDgetdatastrs(int32_t sds_id, char *label, char *unit, char *format, char *coordsys, int32_t len) try {
    HEclear();
    auto d = dataset_ref(sds_id);
    nqx_error_t e = d.ok() ? NQX_E_NONE : d.error;
    if (e == NQX_E_NONE && len < 1) e = NQX_E_BAD_ARGS;
    if (e == NQX_E_NONE) {
        const Dataset &x = *d.value.ds;
        copy_text(x.label, label, len);
        copy_text(x.unit, unit, len);
        copy_text(x.format, format, len);
        copy_text(x.coordsys, coordsys, len);
    }
    return status(e, __func__);
} NQX_API_CATCH(-1)

int32_t SDgetdimid(int32_t sds_id, int32_t dim_index) try {
    HEclear();
    auto d = dataset_ref(sds_id);
    nqx_error_t e = d.ok() ? NQX_E_NONE : d.error;
    // Valid indexes run from 0 to rank - 1: a dataset of rank 3 takes 0, 1 and 2.
    if (e == NQX_E_NONE && (dim_index < 0 || dim_index >= d.value.ds->rank)) e = NQX_E_BAD_ARGS;
    if (e != NQX_E_NONE) {
        report(e, __func__);
        return -1;
    }
    return dim_id_for(sds_id, dim_index);
} NQX_API_CATCH(-1)

int32_t SDsetdimname(int32_t dim_id, const char *name) try {
    HEclear();
    auto dm = dim_ref(dim_id);
    nqx_error_t e = dm.ok() ? NQX_E_NONE : dm.error;
    if (e == NQX_E_NONE) e = check_name(name, false);
    if (e == NQX_E_NONE) {
        DimRef r = dm.value;
        e = change_desc(*r.d.file, *r.d.ds, [&](Dataset &x) {
            x.dims[static_cast<size_t>(r.index)].name = name;
            return NQX_E_NONE;
        });
        // The scale is named after its dimension.
        if (e == NQX_E_NONE && r.dim()->scale_ref != 0) {
            // A scale that cannot be loaded or fails its checks is passed over: the dimension's
            // own name is already in the file, and the call still succeeds.
            auto scale = scale_of(*r.d.file, *r.dim());
            if (scale.ok())
                e = change_desc(*r.d.file, *scale.value, [&](Dataset &x) {
                    x.name = name;
                    return NQX_E_NONE;
                });
        }
    }
    return status(e, __func__);
} NQX_API_CATCH(-1)

int32_t SDsetdimstrs(int32_t dim_id, const char *label, const char *unit, const char *format) try {
    HEclear();
    auto dm = dim_ref(dim_id);
    nqx_error_t e = dm.ok() ? NQX_E_NONE : dm.error;
    for (const char *s : {label, unit, format})
        if (e == NQX_E_NONE) e = check_text(s);
    if (e == NQX_E_NONE) {
        DimRef r = dm.value;
        e = change_desc(*r.d.file, *r.d.ds, [&](Dataset &x) {
            Dim &dim = x.dims[static_cast<size_t>(r.index)];
            if (label) dim.label = label;
            if (unit) dim.unit = unit;
            if (format) dim.format = format;
            return NQX_E_NONE;
        });
    }
    return status(e, __func__);
} NQX_API_CATCH(-1)

int32_t SDgetdimstrs(int32_t dim_id, char *label, char *unit, char *format, int32_t len) try {
    HEclear();
    auto dm = dim_ref(dim_id);
    nqx_error_t e = dm.ok() ? NQX_E_NONE : dm.error;
    if (e == NQX_E_NONE && len < 1) e = NQX_E_BAD_ARGS;
    if (e == NQX_E_NONE) {
        const Dim &dim = *dm.value.dim();
        copy_text(dim.label, label, len);
        copy_text(dim.unit, unit, len);
        copy_text(dim.format, format, len);
    }
    return status(e, __func__);
} NQX_API_CATCH(-1)

int32_t SDdiminfo(int32_t dim_id, char *name, int32_t *size, int32_t *number_type, int32_t *n_attrs) try {
    HEclear();
    auto dm = dim_ref(dim_id);
    if (!dm.ok()) return status(dm.error, __func__);
    const Dim &dim = *dm.value.dim();
    copy_name(dim_name(dim, dm.value.index), name);
    if (size) *size = dim.size;
    if (number_type) {
        // A number type of 0 stands for no scale, and also for one that fails to load or does not
        // match the dimension.
        auto scale = scale_of(*dm.value.d.file, dim);
        *number_type = scale.ok() ? scale.value->number_type : 0;
    }
    if (n_attrs) *n_attrs = static_cast<int32_t>(dim.attrs.size());
    // The scale look-up may have pushed errors although this call succeeds; they are cleared so
    // that the caller does not find them.
    HEclear();
    return 0;
} NQX_API_CATCH(-1)

int32_t SDsetdimscale(int32_t dim_id, int32_t count, int32_t number_type, const void *data) try {
    HEclear();
    return status(set_dim_scale(dim_id, count, number_type, data), __func__);
} NQX_API_CATCH(-1)

int32_t SDgetdimscale(int32_t dim_id, void *data) try {
    HEclear();
    auto dm = dim_ref(dim_id);
    nqx_error_t e = dm.ok() ? NQX_E_NONE : dm.error;
    if (e == NQX_E_NONE && data == nullptr) e = NQX_E_BAD_ARGS;
    if (e == NQX_E_NONE) {
        // The caller's buffer must hold the dimension's size times the value size of the scale's
        // type, both to be had from SDdiminfo: 10 values of 8 bytes need 80 bytes.
        auto scale = scale_of(*dm.value.d.file, *dm.value.dim());
        e = scale.ok() ? whole_data(*dm.value.d.file, *scale.value, data, false) : scale.error;
    }
    return status(e, __func__);
} NQX_API_CATCH(-1)

int32_t SDsetattr(int32_t id, const char *name, int32_t number_type, int32_t count, const void *values) try {
    HEclear();
    return status(set_attr(id, name, number_type, count, values), __func__);
} NQX_API_CATCH(-1)

int32_t SDattrinfo(int32_t id, int32_t index, char *name, int32_t *number_type, int32_t *count) try {
    HEclear();
    auto a = attr_at(id, index);
    if (!a.ok()) return status(a.error, __func__);
    copy_name(a.value->name, name);
    if (number_type) *number_type = a.value->number_type;
    if (count) *count = a.value->count;
    return 0;
} NQX_API_CATCH(-1)

int32_t SDfindattr(int32_t id, const char *name) try {
    HEclear();
    auto o = owner_of(id);
    nqx_error_t e = o.ok() ? NQX_E_NONE : o.error;
    if (e == NQX_E_NONE && name == nullptr) e = NQX_E_BAD_ARGS;
    if (e == NQX_E_NONE) {
        const std::vector<Attr> &list = *o.value.attrs;
        // Names must match byte for byte. The index found serves SDattrinfo and SDreadattr, and
        // stays right as more attributes are set, since set_attr replaces in place or appends.
        for (size_t i = 0; i < list.size(); i++)
            if (list[i].name == name) return static_cast<int32_t>(i);
        e = NQX_E_NO_ATTRIBUTE;
    }
    report(e, __func__);
    return -1;
} NQX_API_CATCH(-1)

int32_t SDreadattr(int32_t id, int32_t index, void *values) try {
    HEclear();
    auto a = attr_at(id, index);
    nqx_error_t e = a.ok() ? NQX_E_NONE : a.error;
    if (e == NQX_E_NONE && values == nullptr) e = NQX_E_BAD_ARGS;
    if (e != NQX_E_NONE) return status(e, __func__);
    const Attr &x = *a.value;
    // Copied first and turned afterwards in the caller's buffer, so the stored values stay
    // big-endian. The buffer must hold the count times the value size: 3 values of 2 bytes take 6.
    std::memcpy(values, x.values.data(), x.values.size());
    to_native(static_cast<uint8_t *>(values), x.count, nqx_sd_type_size(x.number_type));
    return 0;
} NQX_API_CATCH(-1)

}  // extern "C"
