// A read-only view of contiguous values: a pointer and a count. It converts from any
// container with data() and size() of that type (std::vector, std::array, std::string,
// std::span), so the calls that take it accept all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kovrant {

template <typename T>
class View {
    template <typename Container>
    using element_of = std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const Container&>().data())>>;

public:
    constexpr View() noexcept = default;
    constexpr View(const T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <typename Container,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Container>, View> &&
                                          std::is_same_v<element_of<Container>, std::remove_cv_t<T>>>>
    constexpr View(const Container& values) noexcept : data_(values.data()), size_(values.size()) {}

    [[nodiscard]] constexpr const T* data() const noexcept { return data_; }
    [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
    [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] constexpr const T* begin() const noexcept { return data_; }
    [[nodiscard]] constexpr const T* end() const noexcept { return data_ + size_; }
    [[nodiscard]] constexpr const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

using ByteView = View<std::uint8_t>;

}  // namespace kovrant
