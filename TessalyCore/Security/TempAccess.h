#pragma once
// Whether a viewer may sign in with the ID and the temporary password (guest
// access). JSON form {"guest": true|false}, the member required.


namespace tessaly {

struct TempAccess {
  bool guest = false;

  TempAccess() = default;
  explicit TempAccess(bool guest) : guest(guest) {}

  template <class V>
  void fields(V& v) {
    v("guest", guest);
  }
  bool operator==(const TempAccess&) const = default;
};

}  // namespace tessaly
