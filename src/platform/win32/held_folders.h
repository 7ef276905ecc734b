#pragma once

// The folders of the installation that the Windows file layer holds open, so
// that none on the way to an entry can move while an operation acts on it.

#include "platform/error.h"
#include "platform/files.h"
#include "platform/win32/win32_support.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace platform::win32 {

/// Opens the folder at `path` into `held` so that it stays where it is while
/// held: opened to list it (an open for attributes alone takes no part in
/// sharing) and without FILE_SHARE_DELETE, nobody can rename, delete or
/// replace it meanwhile, while the files and folders in it can still be
/// made, moved and removed. A link or junction is opened as itself, and
/// refused.
Failure hold_folder(const Path &path, ScopedHandle &held, HoldWaits &waits);

/// Opens the entry `name`, one step taken as written, in the open folder
/// `folder` for `access`: nothing on the way is looked up again, and a link
/// or junction there is opened as itself. Others may read, write, rename and
/// delete it meanwhile. Returns the Win32 error, 0 once open.
DWORD open_in_folder(HANDLE folder, const Path &name, ACCESS_MASK access, ScopedHandle &opened);

/// The attributes of the entry `name`, one step taken as written and not
/// followed, in the open folder `folder`, asked without opening it. Returns
/// the Win32 error, 0 once told.
DWORD attributes_in(HANDLE folder, const Path &name, DWORD &attributes);

/// Whether an operation moves or removes the entries that it names, so that
/// the folders held at and below them are let go first.
enum class Ends { stay, go };

/// The installation folder at `base` (held from first use, for as long as
/// this object lives) and the folders below it that its operations have
/// held, kept held from one operation to the next (as `hold_folder` holds
/// one) so that each is opened once, not once for every operation that
/// passes it. With every folder from the installation folder down to it
/// held, and so none of them able to move, a path through them reaches the
/// installation's own files, whatever another program does meanwhile. A
/// folder is let go before it is itself moved or removed, with everything
/// held below it.
class HeldFolders {
public:
  explicit HeldFolders(Path base) : base_(std::move(base)) {}
  HeldFolders(const HeldFolders &) = delete;
  HeldFolders &operator=(const HeldFolders &) = delete;

  /// The one way into the installation folder: holds it and every folder
  /// down to each of `relatives`, and then calls `act` with their whole
  /// paths. A link or junction on any step fails the operation before `act`
  /// is called; the last step is `act`'s to take without following it.
  template <typename Act, typename... Relatives>
  auto through(HoldWaits &waits, Ends ends, Act act, const Relatives &...relatives) {
    using Outcome = decltype(act((base_ / relatives)...));
    start_operation();
    if (ends == Ends::go)
      (let_go_below(relatives), ...);
    Failure failure;
    ((failure = failure ? failure : hold_way(relatives, waits)), ...);
    if (failure) {
      if constexpr (std::is_constructible_v<Outcome, SystemError>)
        return Outcome(*failure);
      else
        return Outcome(); // nothing to tell
    }
    return act(joined(base_, relatives)...);
  }

  /// The held folder that holds `relative`, or the installation folder's own
  /// handle for an entry at its top; null when not held.
  HANDLE folder_of(const Path &relative) const;

  /// The name `name` of the entry `relative` as its held folder stores it,
  /// from that folder's names, which are read once for all the entries in
  /// it; a name that was not there then, or in a folder whose names cannot
  /// all be read, is searched for on its own. Nothing when it is not there,
  /// or the folder is not held.
  std::optional<Path> stored_name(const Path &relative, const Path &name);

  /// Lets go of every folder held below the installation folder, and of the
  /// names read; the installation folder itself stays held.
  void let_go() noexcept;

private:
  struct Held {
    ScopedHandle handle;
    std::wstring parent;   ///< the key of the folder above, empty at the top
    std::wstring compared; ///< the key as the file system compares names
    std::size_t children;  ///< folders held below this one
    std::uint64_t used;    ///< the last operation that passed it
  };

  /// The names of one folder, by their lower case.
  struct Listing {
    std::wstring folder;   ///< its key, as written
    std::wstring compared; ///< its key as the file system compares names
    std::optional<std::unordered_map<std::wstring, std::wstring>> names;
  };

  /// A new operation starts: holds the installation folder if it is not yet
  /// held, and lets go of nothing that the operation holds until it ends.
  void start_operation();

  /// Holds every folder from the installation folder down to the one that
  /// holds `relative`, and refuses a step that leads out of it.
  Failure hold_way(const Path &relative, HoldWaits &waits);

  /// Lets go of the folder `relative`, in whatever letter case it was held,
  /// and of every folder held below it, so that it can be moved or removed.
  void let_go_below(const Path &relative);

  /// Lets go of every held folder whose key as the file system compares
  /// names is `gone` or below it.
  void let_go_held_below(const std::wstring &gone);

  /// Lets go of the held folder at `held`; gives the one after it.
  std::unordered_map<std::wstring, Held>::iterator
  erase(std::unordered_map<std::wstring, Held>::iterator held);

  /// Lets go of the folder unused longest, among those that nothing held
  /// hangs from and that the current operation has not passed, until there
  /// is room for one more.
  void make_room();

  Path base_;
  ScopedHandle base_handle_;
  std::unordered_map<std::wstring, Held> held_;         // by the steps of the way, as written
  std::unordered_multiset<std::wstring> held_compared_; ///< their keys as names are compared
  std::optional<Listing> listing_;
  std::uint64_t operation_ = 0;
};

} // namespace platform::win32
