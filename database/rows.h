// Rows of one execution, walked once: each Row read by column position or name into C++
// types, or the rows as a range of tuples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "database/cell.h"
#include "database/conversion.h"
#include "database/types.h"

namespace dbframe {

class TDatabaseQuery;
class Rows;

// The current row of a walk. Valid while its Rows stays on it: the next step, or the
// Rows going, ends it (and every string_view and Bytes read from it).
class Row {
 public:
  // Column column (0-based) read as T; throws Error when there is no such column or its
  // value cannot be read as T (NULL into a type that is not std::optional, a value out of
  // T's range, text that is not a number read as one, a blob read as text).
  template <class T>
  T get(int32_t column) const {
    return Conversion<T>::read(Cell(rs_, column));
  }
  // The column called name (exactly as the result names it) read as T; throws Error
  // when no column is called so, or as get(column) does.
  template <class T>
  T get(std::string_view name) const {
    return Conversion<T>::read(Cell(rs_, indexOf(name)));
  }
  // Whether column column is SQL NULL; throws Error when there is no such column.
  bool isNull(int32_t column) const;
  // The number of columns.
  int32_t size() const;
  // The name of column column (UTF-8); throws Error when there is no such column.
  std::string name(int32_t column) const;
  // The position of the column called name; throws Error when there is none.
  int32_t indexOf(std::string_view name) const;
  // Column column, or the column called name, for a conversion of one's own to read.
  Cell operator[](int32_t column) const { return Cell(rs_, column); }
  Cell operator[](std::string_view name) const { return Cell(rs_, indexOf(name)); }

 private:
  friend class Rows;
  Row() = default;

  detail::StatementCore* core_ = nullptr;
  TQueryResultSet* rs_ = nullptr;
};

// The rows of one execution of a statement, walked once from the first to the last. A
// failing step throws Error from the iterator's ++ (or from begin()); running the
// statement again (or binding it) ends the walk, and a step after that throws. Movable,
// not copyable; it keeps its statement, and so its session, alive.
class Rows {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;

    iterator() = default;
    const Row& operator*() const { return rows_->row_; }
    const Row* operator->() const { return &rows_->row_; }
    // Steps to the next row; throws Error when the step fails.
    iterator& operator++() {
      if (!rows_->advance()) rows_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& o) const { return rows_ == o.rows_; }
    bool operator!=(const iterator& o) const { return rows_ != o.rows_; }

   private:
    friend class Rows;
    explicit iterator(Rows* rows) : rows_(rows) {}
    Rows* rows_ = nullptr;
  };

  template <class... T>
  class Tuples;

  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // The first row (stepping to it on the first call; later calls go on from where the walk
  // is); throws Error when that step fails.
  iterator begin();
  iterator end() { return iterator(); }
  // The rows as std::tuple<T...> of their first sizeof...(T) columns. A temporary Rows is
  // moved into the range, which then keeps it:
  //   for (auto [id, title] : s.query("SELECT id, title FROM book").as<int64_t, std::string>())
  template <class... T>
  Tuples<T...> as() &&;
  // The same over these rows, which must outlive the range.
  template <class... T>
  Tuples<T...> as() &;

  // The number of columns of the result.
  int32_t columns() const;
  // The designed query beneath, on the same result set: its reads see the same row.
  const Ref<TDatabaseQuery>& databaseQuery() const;

 private:
  friend struct detail::StatementCore;
  Rows(const std::shared_ptr<detail::StatementCore>& core, uint64_t run);
  // Moves to the next row: true when there is one; throws Error when the step fails or
  // the statement has run again since.
  bool advance() {
    if (*runs_ == run_) {
      const int32_t stepped = row_.rs_->stepNative();
      if (stepped == 1 || stepped == 0) return stepped == 1;
      return step(stepped);
    }
    return step(TQueryResultSet::kNativeDeclined);
  }
  // advance() where the driver's own step did not settle it (stepped).
  bool step(int32_t stepped);

  detail::StatementCore* core_ = nullptr;  // kept alive for these rows (rowsAlive)
  const uint64_t* runs_ = nullptr;         // the statement's runs so far
  uint64_t run_ = 0;                       // the run these rows are of
  Row row_;
  bool started_ = false;
};

template <class... T>
class Rows::Tuples {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::tuple<T...>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    iterator() = default;
    // The current row's first columns, read as T...; throws Error as Row::get does.
    value_type operator*() const { return read(std::index_sequence_for<T...>()); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }

   private:
    friend class Tuples;
    explicit iterator(Rows::iterator it) : it_(it) {}
    template <std::size_t... I>
    value_type read(std::index_sequence<I...>) const {
      return value_type((*it_).template get<T>(static_cast<int32_t>(I))...);
    }
    Rows::iterator it_;
  };

  iterator begin() { return iterator(rows().begin()); }
  iterator end() { return iterator(); }

 private:
  friend class Rows;
  explicit Tuples(Rows&& own) : own_(std::move(own)) {}
  explicit Tuples(Rows* borrowed) : borrowed_(borrowed) {}
  Rows& rows() { return borrowed_ != nullptr ? *borrowed_ : *own_; }

  std::optional<Rows> own_;
  Rows* borrowed_ = nullptr;
};

template <class... T>
Rows::Tuples<T...> Rows::as() && {
  return Tuples<T...>(std::move(*this));
}

template <class... T>
Rows::Tuples<T...> Rows::as() & {
  return Tuples<T...>(this);
}

}  // namespace dbframe
