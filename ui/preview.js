// The preview backend: what the main window runs on when its pages are opened
// in an ordinary browser (no script bridge). It answers the commands the pages
// use with synthetic data in the live shapes, keeps the settings in memory,
// and never reaches a file or shows real history.

// The preview's stand-in for a settings file.
const SAMPLE_SETTINGS = {
  model: 'small',
  hotkey: 'f9',
  autotype: true,
  device: 'auto',
  language: 'en',
  vocabulary: ['GitHub', 'PyTorch', 'Wordwhirl'],
  // As the native side sends the word fixes: pairs, in their order.
  replacements: [['git hub', 'GitHub'], ['py torch', 'PyTorch']],
  strip_fillers: true,
  filler_words: ['um', 'umm', 'uh', 'uhh', 'erm'],
  sound_cues: true,
  toggle_mode: false,
  history_max: 200,
  app_profiles: { 'code.exe': { autotype: true, enhance_mode: 'prompt' } },
  enhance_mode: 'off',
  hud: true,
  hud_idle_visible: true,
  hud_idle_hide_s: 8,
  onboarded: true,
  hold_keys: [],
};

const SAMPLE_ROWS = [
  {
    rawText: 'Move the design review to Thursday and send the notes to the team.',
    quote: '"Move the design review to Thursday and send the notes to the team."',
    meta: '10:42 AM  ·  13 words  ·  4.1s',
  },
  {
    rawText: 'Remind me to push the PyTorch fix before lunch.',
    quote: '"Remind me to push the PyTorch fix before lunch."',
    meta: '9:18 AM  ·  9 words  ·  2.7s',
  },
];

const ENHANCE_MODES = [
  { modeId: 'off', label: 'Off', blurb: 'Leave the words as dictated. Nothing is rewritten.' },
  { modeId: 'clean', label: 'Clean up', blurb: 'Light cleanup of punctuation, fillers, and false starts.' },
  { modeId: 'email', label: 'Email', blurb: 'Shape the dictation into a professional email body.' },
  { modeId: 'prompt', label: 'AI prompt', blurb: 'Turn the dictation into an instruction for a coding agent.' },
];

const SAMPLE_STATS = {
  words: 48210, wordsLabel: '48,210', dictations: 3120, dictationsLabel: '3,120',
  spokenLabel: '6h 41m', spokenNote: "12 didn't record speaking time.",
  savedLabel: '20h 5m', savedNote: 'Compared with typing the same words at 40 words a minute.',
  daysUsed: 96, currentStreak: 4, longestStreak: 17, streakLabel: '4 days', firstDay: 'Mar 3, 2026', imported: 12,
};

const EMPTY_STATS = {
  words: 0, wordsLabel: '0', dictations: 0, dictationsLabel: '0',
  spokenLabel: '0m', spokenNote: '',
  savedLabel: '0m', savedNote: 'Compared with typing the same words at 40 words a minute.',
  daysUsed: 0, currentStreak: 0, longestStreak: 0, streakLabel: '0 days', firstDay: '', imported: 0,
};

// A backend with the live backend's `invoke` and `on`. With `stats=empty` in
// the page address the statistics are those of a first run.
export function previewBackend() {
  const subscribers = new Map();
  const params = new URLSearchParams(location.search);
  const stats = () => structuredClone(params.get('stats') === 'empty' ? EMPTY_STATS : SAMPLE_STATS);
  let settings = null;
  let query = '';

  const historyView = () => {
    const q = query.trim().toLowerCase();
    return {
      rows: SAMPLE_ROWS.filter((r) => r.rawText.toLowerCase().includes(q)).map((r) => ({ ...r })),
      wordsLine: '22 words dictated today',
      savedLine: '1m estimated typing time saved',
    };
  };
  const loadSettings = () => {
    settings ??= { theme: 'brindle', scheme: 'system', ...structuredClone(SAMPLE_SETTINGS) };
    return settings;
  };

  const answers = {
    config_get: () => ({ path: '(preview)', exists: true, config: structuredClone(loadSettings()) }),
    config_set: ({ patch } = {}) => {
      settings = { ...loadSettings(), ...structuredClone(patch ?? {}) };
      const result = structuredClone(settings);
      for (const fn of subscribers.get('config-changed') ?? []) fn(structuredClone(result));
      return result;
    },
    history_state: () => historyView(),
    history_set_query: ({ query: q } = {}) => {
      query = String(q ?? '');
      return historyView();
    },
    history_copy: () => null,
    history_paste_again: () => null,
    startup_folder_open: () => null,
    config_file_open: () => null,
    engine_status: () => ({ hasEngine: false, gpuCompiled: true }),
    enhance_modes_list: () => structuredClone(ENHANCE_MODES),
    apps_labels: () => ({ 'code.exe': 'VS Code', 'slack.exe': 'Slack', 'obsidian.exe': 'Obsidian' }),
    apps_foreground_exe: () => ({ exe: 'notepad.exe' }),
    settings_state_get: () => ({
      modelChoices: ['parakeet'], micName: 'Default input', hasEngine: false, configPath: '(preview)',
    }),
    stats_state: () => stats(),
    stats_import: () => ({ report: { files: 1, found: 12, imported: 0, duplicates: 12 }, view: stats() }),
  };

  return {
    invoke(cmd, args = {}) {
      const answer = Object.hasOwn(answers, cmd) ? answers[cmd] : null;
      if (!answer) return Promise.reject(new Error(`${cmd} is not available in the preview`));
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    on(event, fn) {
      if (!subscribers.has(event)) subscribers.set(event, new Set());
      subscribers.get(event).add(fn);
      return () => subscribers.get(event).delete(fn);
    },
  };
}
