// Turns the raw text of a failed native call into one plain sentence for the
// screen. The raw text (paths, system messages) goes to the console only.

// The raw text of an error: itself when it is text, else its message when
// that is not empty, else its text form.
export function rawText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message !== '') return e.message;
  return String(e);
}

const IN_USE = /^hotkey (\w+) is in use by another app/;

// In order: the first rule that matches gives the sentence.
export const RULES = [
  {
    test: (t) => t.includes('not available in the preview'),
    say: () => "The preview can't do this. It works in the installed app.",
  },
  {
    test: (t) => t.startsWith('could not save'),
    say: () => "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, then try again.",
  },
  {
    test: (t) => t.startsWith('could not read') || t.includes('not valid JSON') || t.includes('not a JSON object'),
    say: () => "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again.",
  },
  {
    test: (t) => t.startsWith('hotkey must be one of'),
    say: () => "That key can't be used here. Pick one of the F keys, F1 to F24.",
  },
  {
    test: (t) => IN_USE.test(t),
    say: (t) => `${IN_USE.exec(t)[1].toUpperCase()} can't be used here, another app is using it. Pick another key.`,
  },
  {
    test: (t) => t.startsWith('unknown setting') || t.includes('must be the same type') || t.includes('must be one of'),
    say: () => "Couldn't save that. Close and reopen Wordwhirl, then try again.",
  },
  {
    test: (t) => t.startsWith('could not open'),
    say: () => "Couldn't open that. Check it still exists, then try again.",
  },
  {
    test: (t) => t.includes('clipboard') || t.includes('copy failed'),
    say: () => "Couldn't use the clipboard. Another app may be holding it; try again.",
  },
];

export const FALLBACK = "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl.";

export function explain(e) {
  const text = rawText(e);
  console.warn('[wordwhirl]', text);
  const rule = RULES.find((r) => r.test(text));
  return rule ? rule.say(text) : FALLBACK;
}
