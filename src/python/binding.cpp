// The binder: positional arguments first, then keywords in the caller's order, then the check
// for missing parameters. The first offence decides the message.
#include "python/binding.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "game/failure.h"
#include "python/text.h"

namespace kelmo::python {
namespace {

// Not std::to_string: its digit table is a GNU unique symbol, which would be exported.
std::string decimal(std::size_t value) {
  char digits[24];
  const int size = std::snprintf(digits, sizeof digits, "%zu", value);
  return std::string(digits, static_cast<std::size_t>(size));
}

class Binder {
 public:
  explicit Binder(const ParamSpec& spec) : spec_(spec) {
    if (spec.names.size() > kMaxParams) kelmo::fail_internal("too many parameters to bind");
  }

  std::optional<PendingError> positional(PyObject* const* args, std::size_t count) {
    const std::size_t capacity = spec_.names.size();
    if (count > capacity) {
      std::string message = spec_.full_name;
      message += " takes ";
      message += decimal(capacity);
      message += " positional arguments but ";
      message += decimal(count);
      message += count == 1 ? " was given" : " were given";
      return PendingError::of(PyExc_TypeError, std::move(message));
    }
    for (std::size_t i = 0; i < count; ++i)
      bound_[i] = args[i];
    return std::nullopt;
  }

  std::optional<PendingError> keyword(PyObject* name, PyObject* value) {
    std::optional<std::string_view> text;
    if (PyUnicode_Check(name)) text = utf8_of(name);
    // A name without a UTF-8 form matches no parameter.
    if (!text) PyErr_Clear();
    for (std::size_t i = 0; text && i < spec_.names.size(); ++i) {
      if (*text != spec_.names[i]) continue;
      if (bound_[i] != nullptr) {
        std::string message = spec_.full_name;
        message += " got multiple values for argument '";
        message += spec_.names[i];
        message += "'";
        return PendingError::of(PyExc_TypeError, std::move(message));
      }
      bound_[i] = value;
      return std::nullopt;
    }
    if (text) {
      std::string message = spec_.full_name;
      message += " got an unexpected keyword argument '";
      message += *text;
      message += "'";
      return PendingError::of(PyExc_TypeError, std::move(message));
    }
    // The name verbatim, lone surrogates included.
    Ref message = Ref::steal(
        PyUnicode_FromFormat(PyUnicode_Check(name) ? "%s got an unexpected keyword argument '%U'"
                                                   : "%s got an unexpected keyword argument '%S'",
                             spec_.full_name, name));
    if (!message) return PendingError::fetch();
    return PendingError::of_text(PyExc_TypeError, std::move(message));
  }

  Outcome<BoundArgs> finish() {
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < spec_.names.size(); ++i)
      if (bound_[i] == nullptr) ++missing_count;
    if (missing_count == 0) return bound_;

    std::string message = spec_.full_name;
    message += " missing ";
    message += decimal(missing_count);
    message +=
        missing_count == 1 ? " required positional argument: " : " required positional arguments: ";
    std::size_t listed = 0;
    for (std::size_t i = 0; i < spec_.names.size(); ++i) {
      if (bound_[i] != nullptr) continue;
      if (listed > 0) {
        if (missing_count > 2) message += ",";
        message += listed + 1 == missing_count ? " and " : " ";
      }
      message += "'";
      message += spec_.names[i];
      message += "'";
      ++listed;
    }
    return PendingError::of(PyExc_TypeError, std::move(message));
  }

 private:
  const ParamSpec& spec_;
  BoundArgs bound_{};
};

}  // namespace

Outcome<BoundArgs> bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
  Binder binder(spec);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (auto error = binder.positional(args, static_cast<std::size_t>(nargs)))
    return *std::move(error);
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i)
      if (auto error = binder.keyword(PyTuple_GetItem(kwnames, i), args[nargs + i]))
        return *std::move(error);
  }
  return binder.finish();
}

Outcome<BoundArgs> bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs) {
  Binder binder(spec);
  const std::size_t nargs = static_cast<std::size_t>(PyTuple_Size(args));
  // The limited API has no view of a tuple's item array; more than kMaxParams is refused by
  // count alone, before any item is read.
  BoundArgs items{};
  for (std::size_t i = 0; i < nargs && i < kMaxParams; ++i)
    items[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (auto error = binder.positional(items.data(), nargs)) return *std::move(error);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // A dict keeps insertion order, which is the order the caller passed the keywords in.
    while (PyDict_Next(kwargs, &position, &name, &value))
      if (auto error = binder.keyword(name, value)) return *std::move(error);
  }
  return binder.finish();
}

}  // namespace kelmo::python
