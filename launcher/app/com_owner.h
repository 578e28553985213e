// Owners for COM on Windows: the apartment of the calling thread and a reference to an interface.
// Windows builds only.
#pragma once

#include <objbase.h>

#include <utility>

namespace quorvane {

// Joins the calling thread to a single-threaded apartment for as long as it lives; the shell's
// link and the imaging factory both want one. A thread already in an apartment keeps its own.
class ComApartment {
 public:
  ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (joined_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool joined_;
};

// One reference to a COM interface, released when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  [[nodiscard]] T* operator->() const { return p_; }
  [[nodiscard]] T* get() const { return p_; }
  [[nodiscard]] explicit operator bool() const { return p_ != nullptr; }
  // Where a call that hands out a new reference puts it; any reference held is released first.
  [[nodiscard]] T** put() {
    reset();
    return &p_;
  }
  [[nodiscard]] void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

}  // namespace quorvane
