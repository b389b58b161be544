// The system file's JSON type: members keep the order they were read or added
// in (a file written back reads like the one loaded), as nlohmann's
// ordered_json does, but an object of many members is found through a hash
// index instead of a scan, so reading an object of n members takes time in n,
// not n². Small objects (the usual device record) are scanned: no index.
#ifndef RINGFOLD_SIMAUDIO_ORDEREDJSON_H
#define RINGFOLD_SIMAUDIO_ORDEREDJSON_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace simaudio {

// The object type of nlohmann::basic_json: the members in order, in a vector
// (as nlohmann::ordered_map), and from kIndexFrom members on an index from key
// to position. Every change goes through the functions below, which keep the
// index exact; the index is built by changes only, never by a lookup, so
// const objects can be read from several threads at once.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedOrderedMap : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  static constexpr size_type kIndexFrom = 16;

  IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedOrderedMap(const Allocator &alloc) : Container{alloc} {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator &alloc = Allocator()) : Container{first, last, alloc} {
    reindex();
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator &alloc = Allocator())
      : Container{init, alloc} {
    reindex();
  }
  IndexedOrderedMap(const IndexedOrderedMap &other) : Container(other) { reindex(); }
  IndexedOrderedMap(IndexedOrderedMap &&other) noexcept
      : Container(std::move(other)), index_(std::move(other.index_)) {}
  IndexedOrderedMap &operator=(const IndexedOrderedMap &other) {
    if (this != &other) {
      Container::operator=(other);
      reindex();
    }
    return *this;
  }
  IndexedOrderedMap &operator=(IndexedOrderedMap &&other) noexcept {
    Container::operator=(std::move(other));
    index_ = std::move(other.index_);
    return *this;
  }

  template <class KeyType>
  std::pair<iterator, bool> emplace(KeyType &&key, T &&t) {
    if (const size_type at = position(key); at != npos) return {this->begin() + at, false};
    Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
    added();
    return {std::prev(this->end()), true};
  }

  template <class KeyType>
  T &operator[](KeyType &&key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  template <class KeyType>
  const T &operator[](KeyType &&key) const {
    return at(std::forward<KeyType>(key));
  }

  template <class KeyType>
  T &at(KeyType &&key) {
    const size_type p = position(key);
    if (p == npos) throw std::out_of_range("key not found");
    return Container::operator[](p).second;
  }
  template <class KeyType>
  const T &at(KeyType &&key) const {
    const size_type p = position(key);
    if (p == npos) throw std::out_of_range("key not found");
    return Container::operator[](p).second;
  }

  template <class KeyType>
  size_type erase(KeyType &&key) {
    const size_type p = position(key);
    if (p == npos) return 0;
    erase(this->begin() + p);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Keys are const: the members after the gap are rebuilt in place, one by one.
    for (auto it = first; std::next(it, removed) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    reindex();
    return this->begin() + offset;
  }
  void clear() noexcept {
    Container::clear();
    index_.reset();
  }

  template <class KeyType>
  size_type count(KeyType &&key) const {
    return position(key) == npos ? 0 : 1;
  }
  template <class KeyType>
  iterator find(KeyType &&key) {
    const size_type p = position(key);
    return p == npos ? this->end() : this->begin() + p;
  }
  template <class KeyType>
  const_iterator find(KeyType &&key) const {
    const size_type p = position(key);
    return p == npos ? this->end() : this->begin() + p;
  }

  std::pair<iterator, bool> insert(value_type &&value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type &value) {
    if (const size_type at = position(value.first); at != npos) return {this->begin() + at, false};
    Container::push_back(value);
    added();
    return {std::prev(this->end()), true};
  }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Index = std::unordered_map<Key, size_type, Hash, std::equal_to<>>;

  template <class KeyType>
  size_type position(const KeyType &key) const {
    if (index_) {
      auto it = index_->find(std::string_view(key));
      return it == index_->end() ? npos : it->second;
    }
    for (size_type i = 0; i < this->size(); ++i)
      if (Container::operator[](i).first == key) return i;
    return npos;
  }
  // The member just appended.
  void added() {
    if (index_)
      index_->emplace(this->back().first, this->size() - 1);
    else if (this->size() >= kIndexFrom)
      reindex();
  }
  // Positions of the first member of each key, as a scan would find them.
  void reindex() {
    if (this->size() < kIndexFrom) {
      index_.reset();
      return;
    }
    auto index = std::make_unique<Index>();
    index->reserve(this->size());
    for (size_type i = 0; i < this->size(); ++i) index->emplace(Container::operator[](i).first, i);
    index_ = std::move(index);
  }

  std::unique_ptr<Index> index_;
};

using OrderedJson = nlohmann::basic_json<IndexedOrderedMap>;

// Reads JSON text as OrderedJson::parse does (the same value, the same errors,
// thrown the same way), and notes the first object that names a member twice
// (the parser keeps the last value silently, and a file written back would
// lose the first): `problem` then holds where and which, `devices[2].fail: the
// member "lnam" is given twice`; the caller refuses the text. A handler of the
// parser's events that builds the value itself (as the library's own handler
// does) rather than a parser callback, which scans the enclosing list at the
// end of every object and makes a long list of objects quadratic. A repeated
// name is found in the object being built, through its own index; the place
// is worked out only then, from the containers being built.
class DuplicateMembers {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  // `prefix`, when given: *withPrefix counts the names and texts that begin with it.
  // `error`, when given: a text the library refuses throws nothing; the value
  // is null and *error the library's message (its exception's what()).
  static OrderedJson parse(const std::string &text, std::string &problem, bool ignoreComments,
                           std::string_view prefix = {}, size_t *withPrefix = nullptr, std::string *error = nullptr) {
    OrderedJson root;
    DuplicateMembers reader(root);
    reader.prefix_ = prefix;
    reader.error_ = error;
    if (!OrderedJson::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true, ignoreComments))
      return OrderedJson();
    problem = std::move(reader.problem_);
    if (withPrefix) *withPrefix = reader.withPrefix_;
    return root;
  }

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(number_integer_t v) { return add(v); }
  bool number_unsigned(number_unsigned_t v) { return add(v); }
  bool number_float(number_float_t v, const string_t &) { return add(v); }
  bool string(string_t &v) { return count(v), add(v); }
  bool binary(binary_t &v) { return add(std::move(v)); }
  bool start_object(std::size_t) { return open(OrderedJson::value_t::object); }
  bool start_array(std::size_t) { return open(OrderedJson::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t &k) {
    count(k);
    auto &members = open_.back()->get_ref<OrderedJson::object_t &>();
    auto [at, added] = members.emplace(k, OrderedJson());
    if (!added && problem_.empty()) problem_ = path() + ": the member \"" + k + "\" is given twice";
    member_ = &at->second;  // a repeated name's value replaces the first, as the library's reader does
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string &, const Exception &e) {
    if (!error_) throw e;
    *error_ = e.what();
    return false;
  }

 private:
  explicit DuplicateMembers(OrderedJson &root) : root_(root) {}

  // Places a value: the root, the next element of a list, or the member just named.
  template <class Value>
  OrderedJson *place(Value &&v) {
    if (open_.empty()) {
      root_ = OrderedJson(std::forward<Value>(v));
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto &items = open_.back()->get_ref<OrderedJson::array_t &>();
      items.emplace_back(std::forward<Value>(v));
      return &items.back();
    }
    *member_ = OrderedJson(std::forward<Value>(v));
    return member_;
  }
  template <class Value>
  bool add(Value &&v) {
    place(std::forward<Value>(v));
    return true;
  }
  bool open(OrderedJson::value_t type) {
    open_.push_back(place(type));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  void count(const std::string &text) {
    if (!prefix_.empty() && std::string_view(text).substr(0, prefix_.size()) == prefix_) ++withPrefix_;
  }

  // Where the innermost object is, as the reader's messages name places: in
  // each container around it, the item being read is its last (no name
  // was repeated before this one, so each object's last member is the one
  // being read).
  std::string path() const {
    std::string out;
    for (size_t i = 0; i + 1 < open_.size(); ++i) {
      const OrderedJson &container = *open_[i];
      if (container.is_array())
        out += "[" + std::to_string(container.size() - 1) + "]";
      else
        out += (out.empty() ? "" : ".") + container.get_ref<const OrderedJson::object_t &>().back().first;
    }
    return out.empty() ? "top level" : out;
  }

  OrderedJson &root_;
  std::vector<OrderedJson *> open_;  // the objects and lists being read, outermost first
  OrderedJson *member_ = nullptr;    // the value of the member just named
  std::string problem_;
  std::string_view prefix_;
  size_t withPrefix_ = 0;
  std::string *error_ = nullptr;
};

}  // namespace simaudio

#endif
