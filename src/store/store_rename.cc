// Renaming a note: the file moves under the store's lock, with the plan of
// rewritten links decided there (NoteIndex::PlanRename); the notes whose
// links change are saved after it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

namespace quirelle {

Result<Store::Renamed> Store::Rename(std::string_view id_view,
                                     std::string_view title) {
  const std::string id(id_view);
  auto got = Get(id);
  if (!got) return std::unexpected(got.error());

  const std::string folder = FolderOf(id);
  const std::string name = SafeFileName(title);
  std::string new_id =
      folder.empty() ? name + ".md" : folder + "/" + name + ".md";
  Renamed renamed{new_id, {}};
  if (new_id == id) return renamed;

  auto old_path = fullPath(id);
  if (!old_path) return std::unexpected(old_path.error());
  auto new_path = fullPath(new_id);
  if (!new_path) return std::unexpected(new_path.error());

  // Decided under the lock, written after it: the notes whose links change
  // (as they were when decided) with their new targets, and the renamed
  // note's own links.
  RenamePlan plan;
  NotePtr moved;  // the renamed note under its new identifier
  {
    std::lock_guard lock(mu_);
    struct stat old_st, new_st;
    if (lstat(old_path->c_str(), &old_st) != 0 || !S_ISREG(old_st.st_mode)) {
      return std::unexpected(MakeError(ErrorKind::kNotFound));
    }
    bool taken = lstat(new_path->c_str(), &new_st) == 0;
    // On a file system that ignores case, a case-only rename finds the
    // note itself under the new name; any other file there is kept.
    if (taken &&
        (new_st.st_dev != old_st.st_dev || new_st.st_ino != old_st.st_ino)) {
      return std::unexpected(MakeError(ErrorKind::kExists));
    }
    const NotePtr current = index_.Find(id);
    if (!current) return std::unexpected(MakeError(ErrorKind::kNotFound));
    // The note as its file holds it now, not as Get saw it: a save may
    // have landed since, or another program changed the file.
    NotePtr source = current;
    if (current->ModTime != ModTimeOf(old_st) ||
        current->Size != old_st.st_size) {
      NoteRead read = ReadNoteFile(AT_FDCWD, old_path->c_str(), id);
      if (read.state != NoteRead::kRead) {
        return std::unexpected(FileSystemError("read " + *old_path,
                                               read.error ? read.error : EIO));
      }
      source = std::move(read.note);
    }

    plan = index_.PlanRename(*current, *source, NewName{new_id, folder, name});
    // No written form could tell the renamed note from another one with
    // the same name: refuse, as a file system that ignores case would.
    if (plan.unreachable) {
      return std::unexpected(MakeError(ErrorKind::kExists));
    }

    if (taken) {
      if (std::rename(old_path->c_str(), new_path->c_str()) != 0) {
        return std::unexpected(FileSystemError("rename " + *new_path, errno));
      }
    } else {
      auto done = RenameNoReplace(*old_path, *new_path);
      if (!done) return std::unexpected(done.error());
    }
    if (history_) {
      history_->KeepLater(source, KeptBecause::kRename);
      history_->NoteRenamed(id, new_id);
    }
    dropLocked(id);
    struct stat st;
    if (stat(new_path->c_str(), &st) == 0) {
      if (ModTimeOf(st) == source->ModTime && st.st_size == source->Size) {
        moved = BuildNote(new_id, source->Body, source->ModTime, source->Size,
                          source->diskHash);
        putLocked(moved);
      } else {
        reloadLocked(new_id, *new_path);
        moved = index_.Find(new_id);
      }
    }
  }

  // Save the rewritten links. Each note is saved only if it is still what
  // was decided on: an edit made meanwhile wins and keeps its old links.
  if (moved && !plan.own.empty()) {
    std::string body = plan.Rewrite(moved->Body, plan.own);
    if (body != moved->Body) {
      (void)saveImpl(new_id, std::move(body), moved->ModTime,
                     WriteMode::kReplace, /*links=*/true);
    }
  }
  std::sort(plan.linking.begin(), plan.linking.end(),
            [](const auto& a, const auto& b) {
              return NewestFirst(a.first, b.first);
            });
  for (const auto& [note, choices] : plan.linking) {
    std::string body = plan.Rewrite(note->Body, choices);
    if (body == note->Body) continue;
    if (saveImpl(note->ID, std::move(body), note->ModTime, WriteMode::kReplace,
                 /*links=*/true)) {
      renamed.updated.push_back(note->ID);
    }
  }
  return renamed;
}

}  // namespace quirelle
