// Rows appended one by one over a run and read back once, in order, when its results are
// written. Each full block goes to an unnamed temporary file, so a long run's history holds one
// block in memory, not every row; where no temporary file can be written the rows stay in
// memory.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "korvex/errors.hpp"

namespace korvex_mod_bond {

template <class Row>
class RowLog {
    static_assert(std::is_trivially_copyable_v<Row>, "rows are written to the file as they are");

public:
    static constexpr std::size_t BLOCK = 4096;

    RowLog() = default;
    RowLog(const RowLog&) = delete;
    RowLog& operator=(const RowLog&) = delete;
    ~RowLog() {
        if (file_) std::fclose(file_);
    }

    // The row as stored, valid until the next push_back.
    const Row& push_back(const Row& row) {
        if (block_.size() == BLOCK) spill();
        if (block_.capacity() < BLOCK) block_.reserve(BLOCK);
        block_.push_back(row);
        return block_.back();
    }

    // Calls `f` with every row, in the order appended. RuntimeError when the temporary file
    // cannot be read back.
    template <class F>
    void for_each(F&& f) const {
        if (file_ && spilled_ > 0) {
            std::vector<Row> buffer(BLOCK);
            std::rewind(file_);
            for (std::size_t left = spilled_; left > 0;) {
                const std::size_t n = std::min(left, BLOCK);
                if (std::fread(buffer.data(), sizeof(Row), n, file_) != n)
                    throw korvex::RuntimeError(
                        std::string("book history: its temporary file could not be read back: ") +
                        (std::ferror(file_) ? std::strerror(errno) : "it ends early"));
                for (std::size_t i = 0; i < n; ++i) f(buffer[i]);
                left -= n;
            }
            std::fseek(file_, 0, SEEK_END);
        }
        for (const Row& row : kept_) f(row);
        for (const Row& row : block_) f(row);
    }

private:
    void spill() {
        if (!file_ && !gave_up_) file_ = std::tmpfile();
        if (file_ &&
            std::fwrite(block_.data(), sizeof(Row), block_.size(), file_) == block_.size()) {
            spilled_ += block_.size();
            block_.clear();
            return;
        }
        // No file to be had, or it stopped taking rows: what it holds comes back into memory,
        // and every row stays there from now on.
        if (file_) {
            std::vector<Row> back;
            back.reserve(spilled_);
            for_each([&](const Row& row) {
                if (back.size() < spilled_) back.push_back(row);
            });
            std::fclose(file_);
            file_ = nullptr;
            kept_ = std::move(back);
            spilled_ = 0;
        }
        gave_up_ = true;
        kept_.insert(kept_.end(), block_.begin(), block_.end());
        block_.clear();
    }

    std::FILE* file_ = nullptr;
    std::size_t spilled_ = 0;  // rows in the file
    bool gave_up_ = false;
    std::vector<Row> kept_;   // without a file: every full block
    std::vector<Row> block_;  // the rows since the last full block
};

}  // namespace korvex_mod_bond
