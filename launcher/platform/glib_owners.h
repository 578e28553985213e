// Owners of GLib handles, for the files that talk to GLib (the Secret Service here, the native
// window in the shell layer). Linux only, and included by .cpp files only: the platform library
// keeps GLib private, so a file that includes this must itself be built against GLib (libsecret or
// GTK brings it).
//
// std::unique_ptr rather than GLib's g_autoptr: g_autoptr is a cleanup attribute on a local
// variable, so it can be neither a member nor moved into a lambda that finishes the work on the
// main thread, nor returned; these owners can, and read like the launcher's other handle owners.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace quorvane::glib {

struct Free {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(gchar* text) const { g_free(text); }
  void operator()(gchar** texts) const { g_strfreev(texts); }
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

using Error = std::unique_ptr<GError, Free>;
// Text that GLib allocated and the caller frees.
using Text = std::unique_ptr<gchar, Free>;
// A null-ended array of texts (GStrv).
using Strv = std::unique_ptr<gchar*, Free>;
using Bytes = std::unique_ptr<GBytes, Free>;
// One reference to a GObject.
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// A reference of its own to an object that the caller only borrows.
template <class T>
[[nodiscard]] Ref<T> newRef(T* object) {
  return Ref<T>(static_cast<T*>(g_object_ref(object)));
}

// Fills an owner from a C function's out-argument (GError**, gchar**), as std::out_ptr does (not
// in libstdc++ 12): `call(..., glib::outPtr(error))` leaves the result in `error` once the call's
// full expression ends.
template <class Owner>
class OutPtr {
 public:
  explicit OutPtr(Owner& owner) : owner_(owner) {}
  ~OutPtr() { owner_.reset(raw_); }
  // The C function writes through the address of raw_: neither copied nor moved.
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;

  // Implicit on purpose: the owner stands where the C function wants T**.
  operator typename Owner::pointer *() { return &raw_; }

 private:
  Owner& owner_;
  typename Owner::pointer raw_ = nullptr;
};

template <class Owner>
[[nodiscard]] OutPtr<Owner> outPtr(Owner& owner) {
  return OutPtr<Owner>(owner);
}

// A source of the default main context known by its id (g_unix_signal_add and the like): removed
// when the owner ends.
class Source {
 public:
  Source() = default;
  explicit Source(guint id) : id_(id) {}
  ~Source() { reset(); }
  Source(Source&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Source& operator=(Source&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void reset() {
    if (id_ != 0) g_source_remove(std::exchange(id_, 0));
  }

 private:
  guint id_ = 0;
};

}  // namespace quorvane::glib
