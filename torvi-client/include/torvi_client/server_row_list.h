#pragma once
// A list of the service's rows that keeps each row's JSON text beside the row, so that a
// view's text is written from the rows' texts and only a changed row is written again.
// A copy shares the rows: a row is copied only when one list changes it.
//
// A row reached through a non-const accessor (operator[], at, front, back, a non-const
// iterator) counts as changed: it is copied first when it was shared, and its text is
// written anew at the next `seal`. Reading goes through the const accessors, which never
// copy. A sealed row is never changed again, so sealed rows may be read from any thread
// while another list that shares them is changed.
//
// Thread contract: a const list may be read from any number of threads; a list that is
// changed or sealed belongs to one thread at a time, as a std::vector does.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"

namespace torvi_client {

// A JSON object as the service sent it, merged by id; members in name order.
using ServerRow = nlohmann::json;

class ServerRows {
    struct Row {
        ServerRow value;
        // The row's text form; empty until the row is sealed. A row without its text is held
        // by one list only, so the list that changes it changes no other.
        std::string text;
    };

  public:
    using value_type = ServerRow;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = ServerRow&;
    using const_reference = const ServerRow&;

    template <bool Changing>
    class basic_iterator {
        using List = std::conditional_t<Changing, ServerRows, const ServerRows>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ServerRow;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Changing, ServerRow&, const ServerRow&>;
        using pointer = std::conditional_t<Changing, ServerRow*, const ServerRow*>;

        basic_iterator() = default;
        basic_iterator(List* list, std::size_t index) : list_(list), index_(index) {}
        // A changing iterator converts to a reading one.
        operator basic_iterator<false>() const requires Changing { return {list_, index_}; }

        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        reference operator[](difference_type n) const { return (*list_)[index_ + n]; }

        basic_iterator& operator++() { return ++index_, *this; }
        basic_iterator operator++(int) { return {list_, index_++}; }
        basic_iterator& operator--() { return --index_, *this; }
        basic_iterator operator--(int) { return {list_, index_--}; }
        basic_iterator& operator+=(difference_type n) { return index_ += n, *this; }
        basic_iterator& operator-=(difference_type n) { return index_ -= n, *this; }
        friend basic_iterator operator+(basic_iterator it, difference_type n) { return it += n; }
        friend basic_iterator operator+(difference_type n, basic_iterator it) { return it += n; }
        friend basic_iterator operator-(basic_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const basic_iterator& a, const basic_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
            return a.index_ == b.index_;
        }
        friend auto operator<=>(const basic_iterator& a, const basic_iterator& b) {
            return a.index_ <=> b.index_;
        }

        std::size_t index() const { return index_; }

      private:
        List* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = basic_iterator<true>;
    using const_iterator = basic_iterator<false>;

    ServerRows() = default;
    ServerRows(std::initializer_list<ServerRow> rows) : ServerRows(rows.begin(), rows.end()) {}
    template <std::input_iterator It>
    ServerRows(It first, It last) {
        assign(first, last);
    }
    // The rows of a plain list, as tests and the service's replies give them.
    ServerRows(const std::vector<ServerRow>& rows) : ServerRows(rows.begin(), rows.end()) {}
    ServerRows(std::vector<ServerRow>&& rows) {
        rows_.reserve(rows.size());
        for (ServerRow& row : rows) rows_.push_back(fresh(std::move(row)));
    }
    // Sealed rows are shared; a row without its text is copied, so that it stays one list's.
    ServerRows(const ServerRows& other) : rows_(other.rows_), order_(other.order_) {
        for (auto& row : rows_)
            if (row->text.empty()) row = std::make_shared<Row>(*row);
    }
    ServerRows& operator=(const ServerRows& other) {
        if (this != &other) *this = ServerRows(other);
        return *this;
    }
    ServerRows(ServerRows&&) noexcept = default;
    ServerRows& operator=(ServerRows&&) noexcept = default;
    ~ServerRows() = default;

    friend bool operator==(const ServerRows& a, const ServerRows& b) {
        return std::equal(a.rows_.begin(), a.rows_.end(), b.rows_.begin(), b.rows_.end(),
                          [](const std::shared_ptr<Row>& x, const std::shared_ptr<Row>& y) {
                              return x == y || x->value == y->value;
                          });
    }

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void reserve(std::size_t n) { rows_.reserve(n); }
    void clear() {
        rows_.clear();
        order_ = nullptr;
    }

    const ServerRow& operator[](std::size_t i) const { return rows_[i]->value; }
    // Counts the row as changed (see above).
    ServerRow& operator[](std::size_t i) { return changed(i).value; }
    const ServerRow& at(std::size_t i) const { return rows_.at(i)->value; }
    ServerRow& at(std::size_t i) {
        (void)rows_.at(i);
        return changed(i).value;
    }
    const ServerRow& front() const { return (*this)[0]; }
    ServerRow& front() { return (*this)[0]; }
    const ServerRow& back() const { return (*this)[size() - 1]; }
    ServerRow& back() { return (*this)[size() - 1]; }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }

    void push_back(ServerRow row) {
        order_ = nullptr;
        rows_.push_back(fresh(std::move(row)));
    }
    template <class... Arguments>
    ServerRow& emplace_back(Arguments&&... arguments) {
        order_ = nullptr;
        rows_.push_back(fresh(ServerRow(std::forward<Arguments>(arguments)...)));
        return rows_.back()->value;
    }
    void pop_back() { rows_.pop_back(); }
    iterator insert(const_iterator at, ServerRow row) {
        order_ = nullptr;
        rows_.insert(rows_.begin() + at.index(), fresh(std::move(row)));
        return {this, at.index()};
    }
    iterator erase(const_iterator at) { return erase(at, at + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        order_ = nullptr;
        rows_.erase(rows_.begin() + first.index(), rows_.begin() + last.index());
        return {this, first.index()};
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        clear();
        for (; first != last; ++first) rows_.push_back(fresh(ServerRow(*first)));
    }

    // Moves the row at `from` to `to`, the rows between shifting by one; neither row counts
    // as changed.
    void move_row(std::size_t from, std::size_t to) {
        order_ = nullptr;
        if (from < to)
            std::rotate(rows_.begin() + from, rows_.begin() + from + 1, rows_.begin() + to + 1);
        else if (to < from)
            std::rotate(rows_.begin() + to, rows_.begin() + from, rows_.begin() + from + 1);
    }
    // Puts the rows in the order given by their indices (`order` holds each index once);
    // no row counts as changed.
    void reorder(std::span<const std::size_t> order) {
        order_ = nullptr;
        std::vector<std::shared_ptr<Row>> reordered;
        reordered.reserve(order.size());
        for (std::size_t index : order) reordered.push_back(std::move(rows_[index]));
        rows_ = std::move(reordered);
    }

    // The order the rows are known to be in: a mark set by the sort that put them in it
    // (any value that names that order), cleared by every change of a row or of the order.
    const void* order() const { return order_; }
    void set_order(const void* mark) { order_ = mark; }

    // Writes the text of every changed row and keeps it with the row.
    void seal() {
        for (auto& row : rows_)
            if (row->text.empty()) row->text = torvi::json::dump(row->value);
    }
    // Whether every row's text is kept (nothing changed since the last `seal`).
    bool sealed() const {
        return std::all_of(rows_.begin(), rows_.end(),
                           [](const std::shared_ptr<Row>& row) { return !row->text.empty(); });
    }

    // The text form: a JSON array of the rows' texts; a row changed since the last `seal`
    // is written here without being kept.
    template <class Sink>
    void write(Sink& sink) const {
        sink.append('[');
        bool first = true;
        for (const auto& row : rows_) {
            if (!first) sink.append(',');
            first = false;
            if (row->text.empty())
                torvi::json::write_value(sink, row->value);
            else
                sink.append(std::string_view(row->text));
        }
        sink.append(']');
    }

  private:
    static std::shared_ptr<Row> fresh(ServerRow value) {
        return std::make_shared<Row>(Row{std::move(value), {}});
    }
    // The row at i, this list's own and without its text.
    Row& changed(std::size_t i) {
        order_ = nullptr;
        std::shared_ptr<Row>& row = rows_[i];
        if (!row->text.empty()) row = fresh(row->value);
        return *row;
    }

    std::vector<std::shared_ptr<Row>> rows_;
    const void* order_ = nullptr;
};

}  // namespace torvi_client

namespace torvi::json {

// The rows as a JSON array: read as the vector of rows was, written from the rows' texts.
template <>
struct Codec<torvi_client::ServerRows> {
    static Status read(const Value& value, torvi_client::ServerRows& out) {
        const Value::Array* array = value.array();
        if (array == nullptr) return detail::wrong_type(value, "an array");
        out.clear();
        out.reserve(array->size());
        for (const Value& element : *array) out.push_back(to_nlohmann(element));
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const torvi_client::ServerRows& rows) {
        rows.write(sink);
    }
    static nlohmann::json value(const torvi_client::ServerRows& rows) {
        auto array = nlohmann::json::array();
        for (const torvi_client::ServerRow& row : rows) array.push_back(row);
        return array;
    }
};

}  // namespace torvi::json
