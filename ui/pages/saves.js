// The saves of one page, one after another: each starts once the save
// before it has answered, and makes its patch from the settings that answer
// left, so a quick second change never undoes the first.

// `saved()` and `failed(error)` hear every outcome. Returns:
//   save(patch)   patch: an object, or a function of the current settings
//                 that returns one (or null: nothing to save). Resolves to
//                 true (saved), false (failed) or null (nothing to save).
//   waiting()     how many saves have not answered yet.
//   saver(key, showStored)  a save of one setting for one control: when it
//                 fails and no later save of that control waits, the
//                 control shows the stored value again through
//                 showStored(stored).
export function savesInOrder(seam, { saved, failed } = {}) {
  let last = Promise.resolve();
  let pending = 0;

  async function run(patchOf) {
    const patch = typeof patchOf === 'function' ? patchOf(seam.config) : patchOf;
    if (patch === null || patch === undefined) return null;
    try {
      await seam.set(patch);
    } catch (e) {
      failed?.(e);
      return false;
    }
    saved?.();
    return true;
  }

  function save(patchOf) {
    pending += 1;
    const outcome = last.then(() => run(patchOf)).finally(() => { pending -= 1; });
    last = outcome.catch(() => {});
    return outcome;
  }

  function saver(key, showStored) {
    let waiting = 0;
    return (value) => {
      waiting += 1;
      return save({ [key]: value }).then((ok) => {
        waiting -= 1;
        if (ok === false && waiting === 0) showStored?.(seam.config[key]);
        return ok;
      });
    };
  }

  return { save, saver, waiting: () => pending };
}
