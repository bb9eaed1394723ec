// Rows appended one by one over a run, kept in blocks: growing never moves or copies what is
// stored (a vector doubling would copy it all, and hold both copies at that moment), and at most
// one block stands partly unused.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace korvex_mod_bond {

template <class Row>
class RowLog {
public:
    static constexpr std::size_t BLOCK = 4096;

    Row& push_back(const Row& row) {
        if (size_ % BLOCK == 0) blocks_.push_back(std::make_unique_for_overwrite<Row[]>(BLOCK));
        Row& stored = blocks_.back()[size_ % BLOCK];
        stored = row;
        ++size_;
        return stored;
    }
    const Row& operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
    std::size_t size() const { return size_; }

private:
    std::vector<std::unique_ptr<Row[]>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace korvex_mod_bond
