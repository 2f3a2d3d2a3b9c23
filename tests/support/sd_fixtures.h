// Helpers for the dataset tests: values of every number type, a reference
// hyperslab written from the definition (start + i × stride along each
// dimension, row-major), and writing datasets in one call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mfnqx.h"

namespace nqxtest {

inline int32_t sd_value_size(int32_t type) {
    switch (type) {
        case NQX_NT_UCHAR8: case NQX_NT_CHAR8: case NQX_NT_INT8: case NQX_NT_UINT8: return 1;
        case NQX_NT_INT16: case NQX_NT_UINT16: return 2;
        case NQX_NT_INT32: case NQX_NT_UINT32: case NQX_NT_FLOAT32: return 4;
        case NQX_NT_FLOAT64: return 8;
        default: return 0;
    }
}

// n values of `size` bytes whose bytes all differ from one value to the next,
// so a swapped or shifted value shows.
inline std::vector<uint8_t> sd_pattern(int64_t n, int32_t size, uint32_t seed = 1) {
    std::vector<uint8_t> v(static_cast<size_t>(n * size));
    uint32_t x = seed * 2654435761u + 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// N-bit parameters; a value size of 0 is filled in from the dataset.
inline nqx_comp_params sd_nbit(int32_t value_size, int32_t start_bit, int32_t bit_count, int32_t sign_ext = 0) {
    nqx_comp_params p{};
    p.nbit.value_size = value_size;
    p.nbit.sign_ext = sign_ext;
    p.nbit.start_bit = start_bit;
    p.nbit.bit_count = bit_count;
    return p;
}

inline int64_t sd_product(const std::vector<int32_t> &dims) {
    int64_t n = 1;
    for (int32_t d : dims) n *= d;
    return n;
}

// Applies (write) or extracts (read) a hyperslab on a row-major array, value
// by value, from the definition.
inline void sd_reference_slab(std::vector<uint8_t> &array, const std::vector<int32_t> &dims, int32_t size,
                              const std::vector<int32_t> &start, const std::vector<int32_t> &stride,
                              const std::vector<int32_t> &edge, std::vector<uint8_t> &slab, bool write) {
    size_t rank = dims.size();
    int64_t count = sd_product(edge);
    if (!write) slab.assign(static_cast<size_t>(count * size), 0);
    std::vector<int64_t> idx(rank, 0);
    for (int64_t k = 0; k < count; k++) {
        int64_t off = 0;
        for (size_t i = 0; i < rank; i++) off = off * dims[i] + start[i] + idx[i] * stride[i];
        uint8_t *a = array.data() + off * size;
        uint8_t *s = slab.data() + k * size;
        if (write) std::memcpy(a, s, static_cast<size_t>(size));
        else std::memcpy(s, a, static_cast<size_t>(size));
        for (size_t i = rank; i-- > 0;) {
            if (++idx[i] < edge[i]) break;
            idx[i] = 0;
        }
    }
}

// Creates a dataset with all its values and ends its access; the index it got.
inline void sd_write_whole(int32_t sd, int32_t sds, const std::vector<int32_t> &dims, const void *data) {
    std::vector<int32_t> start(dims.size(), 0);
    ASSERT_EQ(SDwritedata(sds, start.data(), nullptr, dims.data(), data), 0) << HEstring(HEvalue(1));
    (void)sd;
}

inline std::vector<uint8_t> sd_read_whole(int32_t sds, const std::vector<int32_t> &dims, int32_t size) {
    std::vector<uint8_t> out(static_cast<size_t>(sd_product(dims) * size));
    std::vector<int32_t> start(dims.size(), 0);
    EXPECT_EQ(SDreaddata(sds, start.data(), nullptr, dims.data(), out.data()), 0) << HEstring(HEvalue(1));
    return out;
}

}  // namespace nqxtest
