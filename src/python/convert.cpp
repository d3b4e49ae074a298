// The argument converters.
#include "python/convert.h"

#include <limits>

#include "python/argument_errors.h"
#include "python/borrow.h"
#include "python/enums.h"
#include "python/instance.h"
#include "python/ref.h"
#include "python/text.h"

namespace kelmo::python {

Outcome<std::string_view> Converter<std::string_view>::convert(PyObject* object) {
  // The subclass flag, not an exact type match: str subclasses are text too.
  if (!PyUnicode_Check(object)) return cast_error(object, "str");
  std::optional<std::string_view> bytes = utf8_of(object);
  // A str holding a lone surrogate has no UTF-8 form, so the codec's own exception becomes the
  // argument's error.
  if (!bytes) return PendingError::fetch();
  return *bytes;
}

Outcome<kelmo::Player> Converter<kelmo::Player>::convert(PyObject* object) {
  Outcome<Instance<kelmo::Player>*> member = instance_of<kelmo::Player>(object);
  if (!member.ok()) return std::move(member.error());
  // Held just while the value is copied out; this is the member's own counter, separate from the
  // receiver's borrow.
  std::optional<BorrowGuard> guard = BorrowGuard::take_shared(member.value()->borrow);
  if (!guard) return PendingError::of(PyExc_RuntimeError, borrow_refusal(BorrowMode::Shared));
  return member.value()->value;
}

Outcome<std::uint32_t> Converter<std::uint32_t>::convert(PyObject* object) {
  // Declared outside the branch so that the object made by `__index__` stays alive until its value
  // is read below.
  Ref index;
  PyObject* integer = object;
  if (!PyLong_Check(object)) {
    index = Ref::steal(PyNumber_Index(object));
    if (!index) return PendingError::fetch();
    integer = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  // All-ones is also the valid value 2**64 - 1, so only a pending exception marks failure, as for
  // -1 or 2**64.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return PendingError::fetch();
  // 4294967295 passes; 4294967296 is refused here, where the cast would wrap it to 0.
  if (value > std::numeric_limits<std::uint32_t>::max())
    return PendingError::of(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(value);
}

}  // namespace kelmo::python
