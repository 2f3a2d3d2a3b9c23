// Datasets of an interface: selecting, creating, finding by name, what a
// dataset is, and ending its access.
#include <cstring>

#include <new>

#include "sd_internal.h"
#include "api_guard.h"

namespace mfnqx {
namespace {

// Gives out a new id for a dataset that load_dataset supplies. The id table holds the interface id
// beside a shared pointer to the dataset, so several ids can stand for one dataset; SDendaccess
// counts on that sharing.
Result<int32_t> select(int32_t sd_id, int32_t index) {
    using R = Result<int32_t>;
    nqx_error_t e = NQX_E_NONE;
    SdFile *f = file_of(sd_id, &e);
    if (f == nullptr) return R::fail(e);
    // An index is a position in refs, not a ref number: with three datasets, 0 to 2 are accepted
    // and 3 fails.
    if (index < 0 || static_cast<size_t>(index) >= f->refs.size()) return R::fail(NQX_E_NO_DATASET);
    auto d = load_dataset(*f, f->refs[static_cast<size_t>(index)]);
    if (!d.ok()) return R::fail(d.error);
    int32_t id = add_sds(Sds{sd_id, d.value});
    return id == -1 ? R::fail(NQX_E_TOO_MANY_FILES) : R(id);
}

Result<int32_t> create(int32_t sd_id, const char *name, int32_t number_type, int32_t rank,
                       const int32_t *dimsizes) {
    using R = Result<int32_t>;
    nqx_error_t e = NQX_E_NONE;
    SdFile *f = file_of(sd_id, &e);
    if (f == nullptr) return R::fail(e);
    if (!f->writable) return R::fail(NQX_E_READ_ONLY);
    // A null name that passes this check is stored below as an empty string.
    if (nqx_error_t ne = check_name(name, true)) return R::fail(ne);
    int32_t size = nqx_sd_type_size(number_type);
    if (size == 0) return R::fail(NQX_E_BAD_NUMBER_TYPE);
    // Rank 0 is accepted and needs no dimsizes; a higher rank needs the array, with each size at
    // least 1.
    if (rank < 0 || rank > NQX_MAX_RANK || (rank > 0 && dimsizes == nullptr)) return R::fail(NQX_E_BAD_ARGS);
    for (int32_t i = 0; i < rank; i++)
        if (dimsizes[i] < 1) return R::fail(NQX_E_BAD_ARGS);
    // A negative byte count means the sizes multiply out to more than can be held. Like the checks
    // above, it comes before Hnewref, so a rejected call takes no ref and writes nothing.
    if (nqx_sd_data_bytes(rank, dimsizes, size) < 0) return R::fail(NQX_E_TOO_LARGE);
    uint16_t ref = Hnewref(f->hfile);
    if (ref == 0) return R::fail(last_error(NQX_E_NO_REF));
    auto d = std::make_shared<Dataset>();
    // One new ref serves the group and all its parts.
    d->ref = d->dims_ref = d->nt_ref = d->data_ref = d->desc_ref = ref;
    // The native flag is dropped only after the value size was worked out from the type as the
    // caller gave it, so SDgetinfo reports a new dataset's type without the flag.
    d->number_type = number_type & ~NQX_NT_NATIVE;
    d->value_size = size;
    d->rank = rank;
    d->dims.resize(static_cast<size_t>(rank));
    for (int32_t i = 0; i < rank; i++) d->dims[static_cast<size_t>(i)].size = dimsizes[i];
    d->name = name ? name : "";
    // Writing comes before the two tables are changed, so a failed write leaves no entry in refs
    // or loaded.
    if (nqx_error_t we = write_new_dataset(*f, *d)) return R::fail(we);
    // Appending keeps the indices of existing datasets unchanged; the new one gets the highest.
    f->refs.push_back(ref);
    f->loaded[ref] = d;
    int32_t id = add_sds(Sds{sd_id, d});
    return id == -1 ? R::fail(NQX_E_TOO_MANY_FILES) : R(id);
}

// Calls f(index, dataset) for each readable dataset of that name, in index
// order, until f returns false.
template <typename F>
void each_named(SdFile &file, const char *name, F &&f) {
    for (size_t i = 0; i < file.refs.size(); i++) {
        auto d = load_dataset(file, file.refs[i]);
        if (!d.ok()) {
            // Not damage: the call fails as out of memory (its entry point's guard).
            if (d.error == NQX_E_NO_MEMORY || memory_ran_out()) throw std::bad_alloc();
            continue;  // a damaged dataset has no name to match
        }
        // Returning false from f also spares loading the datasets that follow.
        if (d.value->shown_name() == name && !f(static_cast<int32_t>(i), *d.value)) return;
    }
}

}  // namespace

// Used by the scale calls: a new dataset on the same interface.
Result<int32_t> create_dataset(int32_t sd_id, const char *name, int32_t number_type, int32_t rank,
                               const int32_t *dimsizes) {
    return create(sd_id, name, number_type, rank, dimsizes);
}

}  // namespace mfnqx

using namespace mfnqx;

extern "C" {

int32_t SDselect(int32_t sd_id, int32_t index) try {
    HEclear();
    auto r = select(sd_id, index);
    if (!r.ok()) {
        report(r.error, __func__);
        return -1;
    }
    return r.value;
} NQX_API_CATCH(-1)

int32_t SDcreate(int32_t sd_id, const char *name, int32_t number_type, int32_t rank, const int32_t *dimsizes) try {
    HEclear();
    auto r = create(sd_id, name, number_type, rank, dimsizes);
    if (!r.ok()) {
        report(r.error, __func__);
        return -1;
    }
    return r.value;
} NQX_API_CATCH(-1)

int32_t SDnametoindex(int32_t sd_id, const char *name) try {
    HEclear();
    // file_for takes the result of the argument check as its second parameter and reports failures
    // itself, so the callers here just return.
    SdFile *f = file_for(sd_id, name == nullptr, __func__);
    if (f == nullptr) return -1;
    int32_t found = -1;
    // Stopping at the first match gives the lowest index: if 1 and 4 share the name, the result is
    // 1.
    each_named(*f, name, [&](int32_t i, Dataset &) {
        found = i;
        return false;
    });
    // Loading damaged datasets during the walk may leave errors behind; they are cleared so that
    // they don't appear as the outcome of this search.
    HEclear();
    if (found == -1) report(NQX_E_NO_DATASET, __func__);
    return found;
} NQX_API_CATCH(-1)

int32_t SDgetnumvars_byname(int32_t sd_id, const char *name, int32_t *n_vars) try {
    HEclear();
    SdFile *f = file_for(sd_id, name == nullptr || n_vars == nullptr, __func__);
    if (f == nullptr) return -1;
    int32_t n = 0;
    // No match is a success with a count of 0 here, whereas SDnametoindex and SDnametoindices
    // fail.
    each_named(*f, name, [&](int32_t, Dataset &) {
        n++;
        return true;
    });
    HEclear();
    *n_vars = n;
    return 0;
} NQX_API_CATCH(-1)

int32_t SDnametoindices(int32_t sd_id, const char *name, int32_t *indices, int32_t *var_types,
                        int32_t max_vars) try {
    HEclear();
    SdFile *f =
        file_for(sd_id, name == nullptr || max_vars < 0 || (max_vars > 0 && indices == nullptr), __func__);
    if (f == nullptr) return -1;
    int32_t n = 0;
    // Kept apart from n, because with max_vars 0 a match still leaves n at 0: that returns 0,
    // while no match at all returns -1.
    bool any = false;
    each_named(*f, name, [&](int32_t i, Dataset &d) {
        any = true;
        // Tested before storing, so the arrays never get more than max_vars entries. With max_vars
        // 2 and three matches, the third call ends the walk and 2 is returned; SDgetnumvars_byname
        // gives the full count.
        if (n >= max_vars) return false;
        indices[n] = i;
        if (var_types) var_types[n] = d.coord ? NQX_SD_VAR_COORD : NQX_SD_VAR_DATASET;
        n++;
        return true;
    });
    HEclear();
    if (!any) {
        report(NQX_E_NO_DATASET, __func__);
        return -1;
    }
    return n;
} NQX_API_CATCH(-1)

int32_t SDiscoordvar(int32_t sds_id) try {
    HEclear();
    Sds *s = sds_for(sds_id, false, __func__);
    // A bad id gives 0, the same value as for a dataset that is no coordinate variable; only the
    // reported error tells them apart.
    if (s == nullptr) return 0;
    return s->ds->coord ? 1 : 0;
} NQX_API_CATCH(0)

int32_t SDgetinfo(int32_t sds_id, char *name, int32_t *rank, int32_t *dimsizes, int32_t *number_type,
                  int32_t *n_attrs) try {
    HEclear();
    Sds *s = sds_for(sds_id, false, __func__);
    if (s == nullptr) return -1;
    const Dataset &d = *s->ds;
    copy_name(d.shown_name(), name);
    if (rank) *rank = d.rank;
    // The caller's array needs room for rank entries, as no length is passed.
    if (dimsizes)
        for (int32_t i = 0; i < d.rank; i++) dimsizes[i] = d.dims[static_cast<size_t>(i)].size;
    if (number_type) *number_type = d.number_type;
    if (n_attrs) *n_attrs = static_cast<int32_t>(d.attrs.size());
    return 0;
} NQX_API_CATCH(-1)

int32_t SDgetnamelen(int32_t id, int32_t *name_len) try {
    HEclear();
    nqx_error_t e = NQX_E_NONE;
    int32_t index = 0;
    std::string name;
    if (name_len == nullptr) {
        e = NQX_E_BAD_ARGS;
    } else if (is_file_id(id)) {
        name = file_of(id, &e)->path;
    } else if (is_sds_id(id)) {
        name = sds_of(id, &e)->ds->shown_name();
    } else if (Sds *s = dim_of(id, &index, &e)) {
        const Dim &dim = s->ds->dims[static_cast<size_t>(index)];
        char buf[NQX_SD_MAX_NAME + 1];
        // A dimension without a stored name is measured by the name derived from its index.
        nqx_sd_derived_dim_name(index, buf);
        name = dim.name.empty() ? buf : dim.name;
    }
    // An id that is neither file nor dataset ends up in dim_of, whose error arrives here through e
    // when nothing was found.
    if (e != NQX_E_NONE) {
        report(e, __func__);
        return -1;
    }
    *name_len = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    return 0;
} NQX_API_CATCH(-1)

int32_t SDidtype(int32_t id) try {
    HEclear();
    if (is_file_id(id)) return NQX_SD_ID_FILE;
    if (is_sds_id(id)) return NQX_SD_ID_DATASET;
    nqx_error_t e = NQX_E_NONE;
    int32_t index = 0;
    if (dim_of(id, &index, &e) != nullptr) return NQX_SD_ID_DIMENSION;
    // An unknown id is an answer here, not a failure, so nothing is reported.
    return NQX_SD_ID_INVALID;
} NQX_API_CATCH(-1)

int32_t SDcheckempty(int32_t sds_id, int32_t *is_empty) try {
    HEclear();
    Sds *s = sds_for(sds_id, is_empty == nullptr, __func__);
    if (s == nullptr) return -1;
    // Counted as empty when no data exists, and also as long as created_here is set, whatever
    // data_exists says.
    const Dataset &d = *s->ds;
    *is_empty = !d.data_exists || d.created_here ? 1 : 0;
    return 0;
} NQX_API_CATCH(-1)

int32_t SDendaccess(int32_t sds_id) try {
    HEclear();
    Sds *s = sds_for(sds_id, false, __func__);
    if (s == nullptr) return -1;
    // This copy keeps the dataset alive once remove_sds drops the entry that s points to; s must
    // not be used after that. With the file's table it makes a use count of 2; another selection
    // of the same dataset raises it to 3, and the data access stays open for it.
    std::shared_ptr<Dataset> d = s->ds;
    remove_sds(sds_id);
    // The file's table and this copy: no other selection shares the access.
    nqx_error_t e = d.use_count() <= 2 ? end_data_access(*d) : NQX_E_NONE;
    if (e != NQX_E_NONE) {
        // The id is already removed by now, so it stays invalid even when ending the access fails.
        report(e, __func__);
        return -1;
    }
    return 0;
} NQX_API_CATCH(-1)

}  // extern "C"
