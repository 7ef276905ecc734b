#pragma once

#include "journal.h"
#include "package.h"
#include "platform/error.h"
#include "platform/files.h"
#include "update_plan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The moves of one update as a single transaction. Before anything moves, a
/// journal that lists every planned move is written durably; each installed
/// file that a move replaces is first kept aside in a backup folder. Until the
/// journal is marked committed, every change can be undone from what is on
/// disk alone, so an update that fails, or a run that is killed, leaves the
/// installation as it was.
class UpdateTransaction {
public:
  struct Paths {
    platform::Path base;         ///< the installation
    platform::Path package;      ///< the folder that holds the new files
    platform::Path journal;      ///< the journal file
    platform::Path backup;       ///< where replaced files are kept aside
    platform::Path done_package; ///< where the package goes once committed
  };

  /// Works on the installation through `folder`, or through the real folder
  /// at `paths.base` when none is given.
  explicit UpdateTransaction(Paths paths, std::shared_ptr<platform::BaseFolder> folder = nullptr);

  /// Plans the moves of `entries`, text in `encoding`, and records the plan
  /// durably, with the version that the update brings. Nothing is moved yet.
  /// Leftovers of earlier runs that cannot be removed are passed by (see
  /// `leftovers`).
  /// The entries are taken over (the plan keeps their text), and a list of
  /// more than `MAX_ENTRIES` is refused whole, before anything is planned.
  /// `running_image`: the running updater's own image, as
  /// `platform::running_image_identity` tells it before anything moves (a
  /// package may replace the updater itself).
  platform::Failure begin(ListEntries entries, std::string version = {},
                          platform::TextEncoding encoding = platform::TextEncoding::native,
                          const std::optional<std::string> &running_image = std::nullopt);

  /// The most entries that one update may hold: its plan and what its undo
  /// keeps take about a kilobyte an entry, and a longer list would not fit
  /// in a 32-bit process.
  static constexpr std::size_t MAX_ENTRIES = 1000000;

  /// Entry `index` as listed.
  std::string_view entry(size_t index) const { return journal_.moves.entry(journal_.moves[index]); }

  /// Entry `index` as the path it names, below the package and the
  /// installation alike: the one form of an entry however it is written
  /// ("./a.dll", "a//b.dll").
  platform::Path relative_path(size_t index) const { return relative_of(journal_.moves[index]); }

  /// The encoding of the entries' text.
  platform::TextEncoding encoding() const { return journal_.encoding; }

  /// What `begin` found left by earlier runs and could not remove: this
  /// transaction keeps its originals, or its finished package, beside them
  /// under a free name instead.
  const std::vector<platform::SystemError> &leftovers() const { return leftovers_; }

  /// How many entries were planned: all of them, or up to the first that
  /// cannot be moved, where the update fails.
  size_t planned() const { return journal_.moves.size(); }

  /// Moves entry `index` from the package into the installation, keeping the
  /// file that it replaces aside. A failure leaves what `roll_back` undoes.
  platform::Failure apply(size_t index);

  /// Marks the transaction as done, durably: from here on it is never undone.
  platform::Failure commit();

  /// Drops the kept originals after a commit. The one that is the running
  /// updater's own image (a package that replaces the updater), which its
  /// system may refuse to remove while it runs, is left, with nothing else,
  /// for a later run (see `running_image_left`).
  platform::Failure discard_backup();

  /// Whether `discard_backup` left the running updater's kept image.
  bool running_image_left() const { return running_image_left_; }

  /// Writes the journal again, saying that the committed update has come to
  /// `state` (reported, finished): a later run reads there what is left to do.
  platform::Failure mark(JournalState state);

  /// Writes the journal again, saying that the committed update's success
  /// record is about to be written, after the first `log_end` bytes of the
  /// log file (nothing: the run writes no log file).
  platform::Failure mark_reporting(std::optional<std::uint64_t> log_end);

  /// With the stage "reporting": how many bytes the log file held before the
  /// success record was written to it, as `mark_reporting` was given.
  std::optional<std::uint64_t> log_end() const { return journal_.log_end; }

  /// How far the update has come, as its journal was read or last written.
  JournalState state() const { return journal_.state; }

  /// Whether kept originals are still on disk.
  bool has_backup() const { return folder_->exists(journal_.backup); }

  /// Removes what was left of the package after a commit, under its
  /// finished name, or in place where it could not be put out of the way.
  platform::Failure discard_package();

  /// After a commit that could not put the package out of the way at once
  /// (a hold on it): tries again, waiting for the hold. Returns whether the
  /// package is out of the way now.
  bool put_package_aside();

  /// Makes a committed transaction one that `roll_back` undoes: for an
  /// update whose manager cannot be started. What is left of the package
  /// goes back under its own name first.
  void reopen();

  /// Whether what was left of the package after a commit is still on disk,
  /// under the name that the commit gave it.
  bool has_done_package() const { return folder_->exists(journal_.done_package); }

  /// Removes the journal: the transaction is over.
  platform::Failure forget();

  /// What a roll-back did not put back, and what it left alone.
  struct RollBack {
    /// Entries that are not as they were before the update; the journal and
    /// the kept originals then stay for a later run.
    std::vector<platform::SystemError> failures;
    /// Files found where the update had put nothing, left where they are.
    std::vector<platform::Path> foreign;
    /// Files found where an original went back that are not the update's
    /// own (another program's, or the update's changed since): where each
    /// was, and where it is kept now, in a folder that nothing removes.
    struct MovedAside {
      platform::Path from, to;
    };
    std::vector<MovedAside> moved_aside;
    /// Whether any of the failures is the program's own memory running out
    /// (in the file layer, say), not a refusal of the system.
    bool out_of_memory = false;
    /// Every entry is back, but the folder of the kept originals could not
    /// be removed (held): why. It holds nothing that the installation needs,
    /// and stays with a journal that names no move, for the next run to
    /// remove.
    platform::Failure backup_left;
    bool restored() const { return failures.empty() && !out_of_memory; }
  };

  /// Undoes every change of the transaction, newest first, and forgets it:
  /// the entries that this run has applied, or every entry of a loaded one.
  /// Only files that this transaction moved are moved back; whatever else is
  /// found at a destination stays where it is, or, where an original must go
  /// back, is moved into the set-aside folder first.
  /// What it needs is made before anything moves (each entry's paths, its
  /// report's room, the journal's text), so that it allocates nothing of its
  /// own on its way: where memory runs out all the same (in the file layer,
  /// or to say why something failed), that one step is a failure like a
  /// refused move, and the roll-back goes on with the next.
  RollBack roll_back();

  /// Whether `begin` recorded its plan: until then nothing has changed and
  /// there is nothing to undo.
  bool journaled() const { return stage_ != Stage::unrecorded; }

  /// Whether anything may have moved: `apply` was called, or the transaction
  /// was loaded from its journal.
  bool moved_any() const { return applied_ > 0; }

  /// Reads the journal of a transaction that a run left behind.
  static platform::Result<UpdateTransaction>
  load(const Paths &paths, std::shared_ptr<platform::BaseFolder> folder = nullptr);

  bool committed() const { return stage_ == Stage::committed; }

  /// For a loaded transaction whose journal has no end line to prove it
  /// whole (an older format): a kept original, or another name, in its
  /// folder of kept originals that the journal does not account for, as a
  /// failure that names it. Then the journal was cut short, and what it
  /// names is not all that the update did.
  platform::Failure unaccounted_kept_original() const;

  /// The version that the update brings, as `begin` was given it.
  const std::string &version() const { return journal_.version; }

  /// Whether the package in place is this transaction's, not one staged
  /// after it: it lists the same entries, and every file of it has moved out.
  bool package_consumed(const std::optional<ListEntries> &listed) const;

  /// Whether the package in place, whose list reads as `listed`, is what is
  /// left of this update's: consumed, or, where its commit could not move it
  /// to its finished name, holding no list (its removal took that already).
  bool package_left_over(const std::optional<ListEntries> &listed) const;

private:
  using PlannedMove = JournalMove;

  /// What undoing one entry's move needs, made before that move (or, for a
  /// loaded transaction, before anything moves): its paths as the folder's
  /// calls take them.
  struct UndoPaths {
    platform::Path destination;               ///< in the installation, as its name is stored there
    platform::Path source;                    ///< in the package
    platform::Path kept;                      ///< where its original is kept, when it replaces one
    std::vector<platform::Path> made_folders; ///< the folders it makes, innermost first
  };

  /// Makes entry `index`'s `UndoPaths`, and the room in `report_` for what
  /// undoing it may tell, unless that is done. Throws where memory runs out,
  /// before anything of the entry moves.
  UndoPaths &prepare_undo(size_t index);

  /// The path of `move` under the package and the installation.
  platform::Path relative_of(const PlannedMove &move) const;

  /// Writes the plan durably as the journal, saying `state`.
  platform::Failure write_journal(JournalState state);
  /// Writes `text` durably as the journal.
  platform::Failure write_journal_text(std::string_view text);
  /// Makes every entry's `UndoPaths`, for a loaded transaction that is to
  /// be undone.
  void prepare_recovery();
  void undo(size_t index, RollBack &report);
  /// Undoes entry `index`, which replaced nothing: its file goes where it is
  /// the one moved in (`ours`), and is left, told of, where it is not.
  void undo_new_file(size_t index, bool ours, RollBack &report);
  /// Undoes entry `index` and removes the folders that it made; where memory
  /// runs out on the way, that is the entry's failure.
  void undo_entry(size_t index, RollBack &report) noexcept;
  /// Whether the file at entry `index`'s destination is the one it moved in.
  bool moved_in(size_t index) const;
  /// Sets the file at `installed` aside: moves it into the set-aside folder
  /// (".updater_set_aside"), where nothing removes it, under its own
  /// path there; a step of it that is taken by what cannot hold it has the
  /// first free name beside it (".1", ".2"... appended). Gives where it went.
  platform::Result<platform::Path> set_aside(const platform::Path &installed) const;
  /// Moves `installed` into `folder`, within the set-aside folder, under the
  /// folders `steps` from `step`
  /// on, each at its own name or the first free one beside it.
  platform::Result<platform::Path> set_aside_into(const platform::Path &installed,
                                                  const platform::Path &folder,
                                                  const std::vector<platform::Path> &steps,
                                                  size_t step) const;
  /// Takes entry `index`'s new file out of the installation: back into the
  /// package, or beside the kept original when the package has a file there.
  platform::Failure take_out_new_file(size_t index, const platform::Path &installed,
                                      const platform::Path &packaged) const;
  /// Moves a file back from the installation into the package.
  platform::Failure put_back(const platform::Path &installed, const platform::Path &packaged) const;
  /// The first of `name`, "`name`.1", "`name`.2"... that is free or can be
  /// made free; what cannot be removed on the way goes to `leftovers_`.
  platform::Result<platform::Path> choose_free_name(const platform::Path &name);
  /// Takes for the journal's new text, before it replaces the journal, the
  /// first of ".tmp", ".tmp.1"... beside it that is free or a file (one
  /// left by a write that was cut short, which the write replaces).
  void choose_journal_temporary();
  /// What `unaccounted_kept_original` says of `found`, a name in the kept
  /// originals' folder that the journal does not account for.
  platform::SystemError not_accounted_for(const platform::Path &found) const;
  /// The first of `listed`, the kept originals' folder's names, or of the
  /// names in its subfolders, that the journal does not account for.
  platform::Failure unaccounted_among(const std::vector<platform::Path::string_type> &listed) const;
  /// The same where the folder cannot be listed: each name that a lost
  /// entry would have is looked up.
  platform::Failure unaccounted_looked_up() const;
  /// Whether `name`, in the folder of kept originals (or its subfolder
  /// `subfolder`, for a format that has them), is one that the journal
  /// accounts for: a subfolder of its entries, a kept original of an entry
  /// that replaces a file, or an entry's new file set beside them (".new").
  bool accounts_for(const platform::Path::string_type &name,
                    std::optional<std::size_t> subfolder) const;
  /// Where entry `index` keeps the file it replaces: a name of its own, so
  /// that no two entries can ever share one.
  platform::Path kept_path(size_t index) const;
  /// Makes `folder`, which is to hold a kept original, unless it is there.
  platform::Failure make_kept_folder(const platform::Path &folder);
  /// Removes every kept original but the running image's, which stays in
  /// its subfolder.
  platform::Failure discard_backup_but_running_image(std::size_t image);

  Paths paths_;
  /// Every file operation goes through it, with paths relative to it.
  std::shared_ptr<platform::BaseFolder> folder_;
  platform::Path package_, journal_path_; ///< relative to `folder_`
  std::vector<platform::SystemError> leftovers_;
  /// The last subfolder of the backup folder that `apply` made.
  platform::Path kept_folder_;
  /// The plan, as the journal records it: the moves, the version, the
  /// encoding of the entries and the working folders (relative to `folder_`).
  Journal journal_;
  /// Why the last planned move may not be moved, when it is refused: only
  /// the last can be, as planning stops there.
  std::optional<std::string> refusal_;
  /// Each applied entry's `UndoPaths`, from the first on; every entry's for a
  /// loaded transaction.
  std::vector<UndoPaths> undo_paths_;
  /// The report of the roll-back, its room made with each entry's paths for
  /// `report_failures_` failures.
  RollBack report_;
  std::size_t report_failures_ = 0;
  /// The journal's text as `begin` wrote it, "open", and the lines around
  /// its moves then: each later stage is written in it, in place, and a
  /// roll-back after a commit that failed (or `reopen`) puts those lines
  /// back, with no memory of its own, and writes it again.
  std::string open_text_;
  JournalEnds open_ends_;
  /// Where the journal's text is written before it replaces the journal.
  platform::Path journal_temporary_;
  /// The entry whose kept original is the running updater's own image.
  std::optional<std::size_t> running_image_;
  bool running_image_left_ = false;

  /// How far the transaction has come, as its journal on disk tells it.
  enum class Stage {
    unrecorded, ///< no journal yet: nothing has changed
    open,       ///< the journal lists the plan; every change can be undone
    unsettled,  ///< the commit's journal write failed, perhaps after its rename:
                ///< the journal on disk may say committed
    committed,  ///< the journal says done: never undone
  };
  Stage stage_ = Stage::unrecorded;
  /// How many entries, from the first, `apply` has been called for: the
  /// entries after them are untouched. Unknown for a transaction loaded from
  /// its journal, which may have applied any.
  std::size_t applied_ = SIZE_MAX;
};
