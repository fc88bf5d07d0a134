// @ts-check
// Copies that sync tools leave beside a note when two machines changed it.
// They are notes like any other; this module only tells which note one is a
// copy of, so that the list can mark it and the note can offer to compare.
// Every pattern lives here. The forms recognised, with "Plan" as the note:
//
//   Plan.sync-conflict-20261215-101500-ABCDEFG.md   (date, time, device id)
//   Plan (conflicted copy 2026-12-15).md            (optionally with a time,
//   Plan (Anna's conflicted copy 2026-12-15).md      a user, or " (2)" after)
//   Plan (conflicted copy 2026-12-15 101500).md
//   Plan_conflict-20261215-101500.md                (date and time)
//   Plan (SFConflict anna@example.com 2026-12-15-10-15-00).md
//   Plan (Conflict 2026-12-15 10-15-00).md          (date and time)
//
// Only these shapes count: a bare "Plan (2).md" or "Plan-laptop.md" is far
// more often a note of its own than a copy.

const kPatterns = [
  /^(.+)\.sync-conflict-\d{8}-\d{6}-[A-Z0-9]{7}$/,
  /^(.+) \((?:[^()]*'s )?conflicted copy \d{4}-\d{2}-\d{2}(?: \d{6})?\)(?: \(\d+\))?$/i,
  /^(.+)_conflict-\d{8}-\d{6}$/,
  /^(.+) \(SFConflict [^()]* \d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\)$/,
  /^(.+) \(Conflict \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\)$/,
];

/**
 * The identifier of the note that `id` is a sync tool's copy of (in the
 * same folder), or null when `id` is not named like such a copy.
 * @param {string} id
 * @returns {string|null}
 */
export function syncCopyOf(id) {
  const slash = id.lastIndexOf('/');
  const folder = id.slice(0, slash + 1);
  const name = id.slice(slash + 1);
  const m = /^(.*)(\.md)$/i.exec(name);
  if (!m) return null;
  for (const re of kPatterns) {
    const hit = re.exec(m[1]);
    if (hit && hit[1].trim()) return folder + hit[1] + m[2];
  }
  return null;
}

/**
 * The sync tools' copies of the note `id` among `notes`, in list order.
 * @template {{id: string}} T
 * @param {string} id
 * @param {T[]} notes
 * @returns {T[]}
 */
export function syncCopiesOf(id, notes) {
  // A copy's identifier begins with the note's own without its ending: only
  // those are matched against the patterns (this runs at every opening, over
  // every note).
  const stem = id.slice(0, -3);
  return notes.filter((n) => n.id.startsWith(stem) && n.id !== id && syncCopyOf(n.id) === id);
}
