// Quirelle browser client: the note list, search, tags and an editor with a
// live preview and automatic saving. It talks only to the local server that
// served the page, through the JSON API, and keeps no notes of its own.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  const tokenMeta = document.querySelector('meta[name="qx-token"]');
  const token = tokenMeta ? tokenMeta.content : '';

  // ---------------------------------------------------------------------------
  // Messages

  const messages = {
    en: {
      searchPlaceholder: 'Search notes  (Ctrl+K)',
      newNote: 'New note',
      menu: 'Menu',
      importFiles: 'Import files…',
      exportMd: 'Export Markdown (.zip)',
      exportHtml: 'Export HTML (.zip)',
      language: 'Language',
      quit: 'Quit Quirelle',
      notes: 'Notes',
      tags: 'Tags',
      noTags: 'No tags yet',
      results: (n, ms) => n + ' found · ' + ms + ' ms',
      noResults: 'Nothing found',
      edit: 'Edit',
      split: 'Split',
      preview: 'Preview',
      saved: 'Saved',
      saving: 'Saving…',
      unsaved: 'Not saved yet',
      saveFailed: 'Could not save',
      conflictMsg: 'This file was changed by another program since you opened it.',
      reload: 'Load the version on disk',
      overwrite: 'Keep mine',
      delete: 'Delete',
      confirmDelete: (title) => 'Move “' + title + '” to the .trash folder?',
      deleted: 'Moved to .trash',
      linkedFrom: 'Linked from',
      noBacklinks: 'No other note links here yet.',
      emptyTitle: 'No notes yet',
      emptyText: 'Every note is a Markdown file in your notes folder. Start with an empty note or create three small sample notes that show links, tags and tasks.',
      createSamples: 'Create sample notes',
      untitled: 'Untitled',
      renamed: (n) => (n === 0 ? 'Renamed' : 'Renamed; links updated in ' + n + ' note(s)'),
      renameExists: 'A note with this name already exists in the folder',
      imported: (n, skipped) => 'Imported: ' + n + (skipped !== 0 ? ', skipped: ' + skipped : ''),
      exporting: 'Preparing the archive…',
      stopped: 'Quirelle has stopped. You can close this tab.',
      folder: 'Notes folder',
      version: 'Version',
      notFound: 'This note no longer exists.',
      error: 'Something went wrong',
      edited: (date) => 'edited ' + date,
    },
    ru: {
      searchPlaceholder: 'Поиск по заметкам  (Ctrl+K)',
      newNote: 'Новая заметка',
      menu: 'Меню',
      importFiles: 'Импорт файлов…',
      exportMd: 'Экспорт в Markdown (.zip)',
      exportHtml: 'Экспорт в HTML (.zip)',
      language: 'Язык',
      quit: 'Закрыть Квирель',
      notes: 'Заметки',
      tags: 'Теги',
      noTags: 'Тегов пока нет',
      results: (n, ms) => 'Найдено: ' + n + ' · ' + ms + ' мс',
      noResults: 'Ничего не найдено',
      edit: 'Текст',
      split: 'Рядом',
      preview: 'Просмотр',
      saved: 'Сохранено',
      saving: 'Сохранение…',
      unsaved: 'Ещё не сохранено',
      saveFailed: 'Не удалось сохранить',
      conflictMsg: 'Другая программа изменила этот файл после того, как вы его открыли.',
      reload: 'Загрузить версию с диска',
      overwrite: 'Оставить мою',
      delete: 'Удалить',
      confirmDelete: (title) => 'Переместить «' + title + '» в папку .trash?',
      deleted: 'Перемещено в .trash',
      linkedFrom: 'Ссылаются сюда',
      noBacklinks: 'Сюда пока не ссылается ни одна заметка.',
      emptyTitle: 'Заметок пока нет',
      emptyText: 'Каждая заметка — это файл Markdown в папке заметок. Начните с пустой заметки или создайте три небольшие заметки-примера со ссылками, тегами и задачами.',
      createSamples: 'Создать заметки-примеры',
      untitled: 'Без названия',
      renamed: (n) => (n === 0 ? 'Переименовано' : 'Переименовано; ссылки обновлены в заметках: ' + n),
      renameExists: 'В этой папке уже есть заметка с таким названием',
      imported: (n, skipped) => 'Импортировано: ' + n + (skipped !== 0 ? ', пропущено: ' + skipped : ''),
      exporting: 'Готовим архив…',
      stopped: 'Квирель остановлена. Эту вкладку можно закрыть.',
      folder: 'Папка заметок',
      version: 'Версия',
      notFound: 'Этой заметки больше нет.',
      error: 'Что-то пошло не так',
      edited: (date) => 'изменено ' + date,
    },
    de: {
      searchPlaceholder: 'Notizen durchsuchen  (Strg+K)',
      newNote: 'Neue Notiz',
      menu: 'Menü',
      importFiles: 'Dateien importieren…',
      exportMd: 'Markdown exportieren (.zip)',
      exportHtml: 'HTML exportieren (.zip)',
      language: 'Sprache',
      quit: 'Quirelle beenden',
      notes: 'Notizen',
      tags: 'Tags',
      noTags: 'Noch keine Tags',
      results: (n, ms) => n + ' gefunden · ' + ms + ' ms',
      noResults: 'Nichts gefunden',
      edit: 'Bearbeiten',
      split: 'Geteilt',
      preview: 'Vorschau',
      saved: 'Gespeichert',
      saving: 'Wird gespeichert…',
      unsaved: 'Noch nicht gespeichert',
      saveFailed: 'Speichern fehlgeschlagen',
      conflictMsg: 'Diese Datei wurde von einem anderen Programm geändert, seit Sie sie geöffnet haben.',
      reload: 'Version auf der Festplatte laden',
      overwrite: 'Meine behalten',
      delete: 'Löschen',
      confirmDelete: (title) => '„' + title + '“ in den Ordner .trash verschieben?',
      deleted: 'In .trash verschoben',
      linkedFrom: 'Verlinkt von',
      noBacklinks: 'Noch keine andere Notiz verlinkt hierher.',
      emptyTitle: 'Noch keine Notizen',
      emptyText: 'Jede Notiz ist eine Markdown-Datei in Ihrem Notizordner. Beginnen Sie mit einer leeren Notiz oder legen Sie drei kleine Beispielnotizen an, die Links, Tags und Aufgaben zeigen.',
      createSamples: 'Beispielnotizen anlegen',
      untitled: 'Unbenannt',
      renamed: (n) => (n === 0 ? 'Umbenannt' : 'Umbenannt; Links in ' + n + ' Notiz(en) aktualisiert'),
      renameExists: 'Im Ordner gibt es bereits eine Notiz mit diesem Namen',
      imported: (n, skipped) => 'Importiert: ' + n + (skipped !== 0 ? ', übersprungen: ' + skipped : ''),
      exporting: 'Archiv wird vorbereitet…',
      stopped: 'Quirelle wurde beendet. Sie können diesen Tab schließen.',
      folder: 'Notizordner',
      version: 'Version',
      notFound: 'Diese Notiz gibt es nicht mehr.',
      error: 'Etwas ist schiefgelaufen',
      edited: (date) => 'bearbeitet ' + date,
    },
  };

  const languages = ['en', 'ru', 'de'];
  const locales = { en: 'en-GB', ru: 'ru-RU', de: 'de-DE' };
  let lang = 'en';

  // Looks a key up in the current language, falling back to English; a
  // function entry is called with the arguments given.
  function t(key, ...args) {
    let entry = messages[lang] ? messages[lang][key] : undefined;
    if (entry === undefined) entry = messages.en[key];
    if (typeof entry === 'function') return entry(...args);
    return entry === undefined ? key : entry;
  }

  // ---------------------------------------------------------------------------
  // Sample notes, three per language; links use the exact titles of the set.

  const samples = {
    en: [
      ['Welcome', [
        '# Welcome to Quirelle',
        '',
        'Every note is a Markdown file in your notes folder, so any other editor can open it too.',
        '',
        'Start with the [[Sourdough log]], or follow [[Bread ideas]]: that note does not exist yet, and following the link creates it.',
        '',
        'Tags group notes: this one is tagged #getting-started.',
        '',
        '## First steps',
        '',
        '- [x] Open Quirelle',
        '- [ ] Write a note of your own',
        '',
        'Try the search box: look for the word `flour`, or for all baking notes with `tag:baking`.',
        '',
      ]],
      ['Sourdough log', [
        '# Sourdough log',
        '',
        'Notes from the kitchen. #baking',
        '',
        '| Day | Flour | Water | Result |',
        '|---|---|---|---|',
        '| Monday | 500 g | 350 g | **Good rise** |',
        '| Wednesday | 500 g | 375 g | A little flat |',
        '| Saturday | 450 g | 320 g | Open crumb |',
        '',
        '> Feed the starter the evening before you bake.',
        '',
        'Flour comes from the [[Flour suppliers]]. Back to [[Welcome]].',
        '',
      ]],
      ['Flour suppliers', [
        '# Flour suppliers',
        '',
        '#baking #shopping',
        '',
        '1. The mill at the Saturday market',
        '2. The organic shop on the corner',
        '',
        '- [ ] Ask the mill about rye flour',
        '',
        'How much a bake takes: see the [[Sourdough log]].',
        '',
      ]],
    ],
    ru: [
      ['Добро пожаловать', [
        '# Добро пожаловать в Квирель',
        '',
        'Каждая заметка — это файл Markdown в вашей папке заметок, поэтому её можно открыть и в любом другом редакторе.',
        '',
        'Загляните в [[Дневник закваски]] или перейдите по ссылке [[Идеи для хлеба]]: такой заметки ещё нет, и переход по ссылке создаст её.',
        '',
        'Теги объединяют заметки: у этой есть тег #начало.',
        '',
        '## Первые шаги',
        '',
        '- [x] Открыть Квирель',
        '- [ ] Написать свою заметку',
        '',
        'Попробуйте поиск: найдите слово `мука` или все заметки о выпечке запросом `tag:выпечка`.',
        '',
      ]],
      ['Дневник закваски', [
        '# Дневник закваски',
        '',
        'Записи с кухни. #выпечка',
        '',
        '| День | Мука | Вода | Результат |',
        '|---|---|---|---|',
        '| Понедельник | 500 г | 350 г | **Хороший подъём** |',
        '| Среда | 500 г | 375 г | Немного плоский |',
        '| Суббота | 450 г | 320 г | Пористый мякиш |',
        '',
        '> Подкормите закваску вечером накануне выпечки.',
        '',
        'Мука — из заметки [[Где брать муку]]. Назад: [[Добро пожаловать]].',
        '',
      ]],
      ['Где брать муку', [
        '# Где брать муку',
        '',
        '#выпечка #покупки',
        '',
        '1. Мельница на субботнем рынке',
        '2. Магазин фермерских продуктов за углом',
        '',
        '- [ ] Спросить на мельнице про ржаную муку',
        '',
        'Сколько муки уходит на одну выпечку — в заметке [[Дневник закваски]].',
        '',
      ]],
    ],
    de: [
      ['Willkommen', [
        '# Willkommen bei Quirelle',
        '',
        'Jede Notiz ist eine Markdown-Datei in Ihrem Notizordner, daher kann sie auch jeder andere Editor öffnen.',
        '',
        'Beginnen Sie mit dem [[Sauerteig-Tagebuch]] oder folgen Sie [[Brotideen]]: Diese Notiz gibt es noch nicht, der Link legt sie an.',
        '',
        'Tags fassen Notizen zusammen: diese trägt den Tag #erste-schritte.',
        '',
        '## Erste Schritte',
        '',
        '- [x] Quirelle öffnen',
        '- [ ] Eine eigene Notiz schreiben',
        '',
        'Probieren Sie die Suche: nach dem Wort `Mehl` oder mit `tag:backen` nach allen Backnotizen.',
        '',
      ]],
      ['Sauerteig-Tagebuch', [
        '# Sauerteig-Tagebuch',
        '',
        'Notizen aus der Küche. #backen',
        '',
        '| Tag | Mehl | Wasser | Ergebnis |',
        '|---|---|---|---|',
        '| Montag | 500 g | 350 g | **Gut aufgegangen** |',
        '| Mittwoch | 500 g | 375 g | Etwas flach |',
        '| Samstag | 450 g | 320 g | Offene Krume |',
        '',
        '> Den Sauerteig am Abend vor dem Backen füttern.',
        '',
        'Das Mehl kommt aus [[Mehl kaufen]]. Zurück zu [[Willkommen]].',
        '',
      ]],
      ['Mehl kaufen', [
        '# Mehl kaufen',
        '',
        '#backen #einkauf',
        '',
        '1. Die Mühle auf dem Samstagsmarkt',
        '2. Der Bioladen an der Ecke',
        '',
        '- [ ] Bei der Mühle nach Roggenmehl fragen',
        '',
        'Wie viel Mehl ein Backtag braucht, steht im [[Sauerteig-Tagebuch]].',
        '',
      ]],
    ],
  };

  // ---------------------------------------------------------------------------
  // Elements and state

  const el = {
    search: $('search'),
    newBtn: $('new'),
    menu: $('menu'),
    importBtn: $('import'),
    exportMd: $('export-md'),
    exportHtml: $('export-html'),
    lang: $('lang'),
    info: $('info'),
    quit: $('quit'),
    listTitle: $('list-title'),
    count: $('count'),
    list: $('list'),
    tags: $('tags'),
    empty: $('empty'),
    emptyDir: $('empty-dir'),
    emptyNew: $('empty-new'),
    samples: $('samples'),
    editor: $('editor'),
    title: $('title'),
    status: $('status'),
    deleteBtn: $('delete'),
    path: $('path'),
    conflict: $('conflict'),
    reload: $('reload'),
    overwrite: $('overwrite'),
    panes: $('panes'),
    text: $('text'),
    preview: $('preview'),
    backlinks: $('backlinks'),
    toast: $('toast'),
    importFile: $('import-file'),
  };
  const modeButtons = Array.from(document.querySelectorAll('.modes button[data-mode]'));
  const modes = ['edit', 'split', 'preview'];

  const state = {
    notes: [],
    current: null, // {id, title, mtime}
    dirty: false,
    saving: false,
    saveTimer: 0,
    renderTimer: 0,
    searchTimer: 0,
    query: '',
    info: null,
    mode: 'split',
    // Counts changes to the text area, so that a save only clears the dirty
    // flag when nothing was typed while it was under way.
    edits: 0,
    savePromise: null,
    statusKey: '',
    openSeq: 0,
    renderSeq: 0,
    toastTimer: 0,
    stopped: false,
  };

  // ---------------------------------------------------------------------------
  // Server calls

  // One request to the server. Every call carries the session key; a body
  // other than form data goes as JSON. Fails with an Error whose message is
  // the answer's `error` text (or the status text) and whose `status` and
  // `code` tell the status number and the `error` code.
  async function request(path, opts = {}) {
    const headers = Object.assign({}, opts.headers || {}, { 'X-Quirelle-Token': token });
    let body = opts.body;
    if (body !== undefined && !(body instanceof FormData)) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(body);
    }
    const method = opts.method || (body !== undefined ? 'POST' : 'GET');
    const res = await fetch(path, { method, headers, body, cache: 'no-store', credentials: 'same-origin' });
    if (opts.raw) return res;
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (!res.ok) {
      const code = data && typeof data.error === 'string' ? data.error : '';
      const err = new Error(code || res.statusText || 'HTTP ' + res.status);
      err.status = res.status;
      err.code = code;
      throw err;
    }
    return data;
  }

  // ---------------------------------------------------------------------------
  // Small helpers

  function decode(s) {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  }

  function noteHash(id) {
    return '#/note/' + encodeURIComponent(id);
  }

  function fmtDate(text) {
    const d = new Date(text);
    if (Number.isNaN(d.getTime())) return '';
    const locale = locales[lang];
    const now = new Date();
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
      return d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
    }
    return d.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' });
  }

  function toast(text) {
    el.toast.textContent = text;
    el.toast.hidden = false;
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(() => {
      el.toast.hidden = true;
    }, 3500);
  }

  function report(err) {
    console.error(err);
    const detail = err && err.message ? ': ' + err.message : '';
    toast(t('error') + detail);
  }

  function ignore() {}

  function setStatus(key) {
    state.statusKey = key;
    el.status.textContent = key ? t(key) : '';
  }

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Storage can be disabled or full; the choice then lasts for this page.
    }
  }

  // ---------------------------------------------------------------------------
  // Language

  function chooseLanguage() {
    const saved = storageGet('qx-lang');
    if (languages.includes(saved)) return saved;
    const wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
    for (const l of wanted) {
      const two = String(l || '').slice(0, 2).toLowerCase();
      if (languages.includes(two)) return two;
    }
    return 'en';
  }

  function applyLanguage() {
    document.documentElement.lang = lang;
    for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
    for (const node of document.querySelectorAll('[data-i18n-placeholder]')) {
      node.placeholder = t(node.dataset.i18nPlaceholder);
    }
    el.lang.value = lang;
    showInfo();
    if (state.statusKey) setStatus(state.statusKey);
    if (state.current) showPath();
  }

  function showInfo() {
    if (!state.info) return;
    el.info.textContent = t('folder') + ': ' + state.info.dir + ' · ' + t('version') + ' ' + state.info.version;
    el.emptyDir.textContent = t('folder') + ': ' + state.info.dir;
  }

  // ---------------------------------------------------------------------------
  // Note list, search results and tags

  function renderList(items, search) {
    const frag = document.createDocumentFragment();
    for (const n of items) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = noteHash(n.id);
      a.dataset.id = n.id;
      if (state.current && state.current.id === n.id) a.className = 'active';
      const title = document.createElement('span');
      title.className = 't';
      title.textContent = n.title;
      const meta = document.createElement('span');
      meta.className = 'm';
      meta.textContent = (n.folder ? n.folder + '/ · ' : '') + fmtDate(n.mtime);
      a.append(title, meta);
      if (search && n.snippet) {
        const snip = document.createElement('span');
        snip.className = 's';
        // The server escapes the text and adds only highlight marks.
        snip.innerHTML = n.snippet;
        a.append(snip);
      }
      li.append(a);
      frag.append(li);
    }
    el.list.replaceChildren(frag);
  }

  function markActive() {
    const id = state.current ? state.current.id : null;
    for (const a of el.list.querySelectorAll('a[data-id]')) a.classList.toggle('active', a.dataset.id === id);
  }

  function showNotes(notes) {
    state.notes = notes;
    renderList(notes, false);
    el.listTitle.textContent = t('notes');
    el.count.textContent = notes.length ? String(notes.length) : '';
  }

  // Loads the plain list, or runs the search when the box holds a query.
  // Without `jump`, an empty page or first note is not shown afterwards.
  async function loadList(jump = true) {
    if (state.query.trim()) return runSearch();
    const notes = await request('/api/notes');
    if (state.query.trim()) return undefined; // a search began meanwhile
    showNotes(Array.isArray(notes) ? notes : []);
    if (jump && !state.current) showEmptyOrFirst();
    return undefined;
  }

  async function runSearch() {
    const q = state.query.trim();
    if (!q) return loadList();
    const data = await request('/api/search?q=' + encodeURIComponent(q));
    if (state.query.trim() !== q) return undefined; // the query changed while this ran
    const results = data && Array.isArray(data.results) ? data.results : [];
    renderList(results, true);
    el.listTitle.textContent = results.length ? t('results', results.length, Number(data.ms || 0).toFixed(1)) : t('noResults');
    el.count.textContent = '';
    return undefined;
  }

  function scheduleSearch() {
    clearTimeout(state.searchTimer);
    state.searchTimer = setTimeout(() => {
      runSearch().catch(report);
    }, 120);
  }

  function setSearch(text) {
    el.search.value = text;
    state.query = text;
    clearTimeout(state.searchTimer);
    return runSearch();
  }

  async function loadTags() {
    const tags = await request('/api/tags');
    const frag = document.createDocumentFragment();
    if (Array.isArray(tags) && tags.length) {
      for (const row of tags) {
        const a = document.createElement('a');
        a.href = '#/tag/' + encodeURIComponent(row.tag);
        a.textContent = '#' + row.tag + ' ' + row.count;
        frag.append(a);
      }
    } else {
      const span = document.createElement('span');
      span.className = 'muted';
      span.textContent = t('noTags');
      frag.append(span);
    }
    el.tags.replaceChildren(frag);
  }

  function reloadAll() {
    return Promise.all([loadList(), loadTags()]);
  }

  // Only while no note is open: the empty page for an empty folder, else the
  // first note of the list.
  function showEmptyOrFirst() {
    if (state.current) return;
    el.editor.hidden = true;
    el.empty.hidden = state.notes.length > 0;
    if (state.notes.length && !location.hash.startsWith('#/note/')) {
      location.replace(noteHash(state.notes[0].id));
    }
  }

  // ---------------------------------------------------------------------------
  // Opening and closing notes

  function showPath() {
    if (!state.current) return;
    el.path.textContent = state.current.id + ' · ' + t('edited', fmtDate(state.current.mtime));
  }

  function showBacklinks(list) {
    const frag = document.createDocumentFragment();
    if (Array.isArray(list) && list.length) {
      for (const n of list) {
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.href = noteHash(n.id);
        a.textContent = n.title;
        li.append(a);
        frag.append(li);
      }
    } else {
      const li = document.createElement('li');
      li.className = 'muted';
      li.textContent = t('noBacklinks');
      frag.append(li);
    }
    el.backlinks.replaceChildren(frag);
  }

  // The renderer aligns table columns with style attributes, which the page's
  // content security policy refuses; the same alignment comes as classes.
  // Note text never yields a raw double quote (the renderer escapes it), so
  // only the renderer's own attributes match.
  function previewHtml(html) {
    return String(html || '').replace(/ style="text-align:(center|right)"/g, ' class="align-$1"');
  }

  function findInPreview(id) {
    if (!id) return null;
    try {
      return el.preview.querySelector('#' + CSS.escape(id));
    } catch {
      return null;
    }
  }

  function scrollToHeading(id) {
    const target = findInPreview(id);
    if (target) target.scrollIntoView({ block: 'start' });
  }

  async function openNote(id, heading = '') {
    if (state.current && state.current.id === id) {
      if (!heading) return;
      // Unsaved changes stay in the text area: only the preview scrolls.
      if (state.dirty) {
        scrollToHeading(heading);
        return;
      }
    }
    const seq = ++state.openSeq;
    await flush();
    let data;
    try {
      data = await request('/api/note?id=' + encodeURIComponent(id));
    } catch (err) {
      if (seq !== state.openSeq) return;
      if (err.status === 404) {
        toast(t('notFound'));
        closeNote();
        location.hash = '#/';
        return;
      }
      report(err);
      return;
    }
    if (seq !== state.openSeq) return; // another note was asked for meanwhile
    const note = data.note;
    clearTimeout(state.saveTimer);
    clearTimeout(state.renderTimer);
    state.current = { id: note.id, title: note.title, mtime: note.mtime };
    state.dirty = false;
    el.empty.hidden = true;
    el.editor.hidden = false;
    el.conflict.hidden = true;
    el.title.value = note.title;
    el.text.value = data.body;
    showPath();
    el.preview.innerHTML = previewHtml(data.html);
    showBacklinks(data.backlinks);
    setStatus('');
    document.title = note.title + ' — Quirelle';
    markActive();
    if (heading) scrollToHeading(heading);
  }

  function closeNote() {
    state.openSeq++;
    clearTimeout(state.saveTimer);
    clearTimeout(state.renderTimer);
    state.current = null;
    state.dirty = false;
    el.editor.hidden = true;
    el.conflict.hidden = true;
    setStatus('');
    document.title = 'Quirelle';
    markActive();
  }

  // ---------------------------------------------------------------------------
  // Locations

  async function route() {
    const h = location.hash;
    let m = /^#\/note\/([^/]+)(?:\/(.+))?$/.exec(h);
    if (m) {
      await openNote(decode(m[1]), m[2] ? decode(m[2]) : '');
      return;
    }
    m = /^#\/new\/(.+)$/.exec(h);
    if (m) {
      // The #/new/ location never stays in the history: following it again
      // would create the note a second time.
      history.replaceState(null, '', '#/');
      const title = decode(m[1]);
      await createNote(title, '# ' + title + '\n\n');
      return;
    }
    m = /^#\/tag\/(.+)$/.exec(h);
    if (m) {
      await setSearch('tag:' + decode(m[1]));
      if (state.current) history.replaceState(null, '', noteHash(state.current.id));
      else showEmptyOrFirst();
      return;
    }
    await flush();
    closeNote();
    showEmptyOrFirst();
  }

  function onRoute() {
    if (state.stopped) return;
    route().catch(report);
  }

  // ---------------------------------------------------------------------------
  // Editor modes and preview

  function setMode(mode) {
    if (!modes.includes(mode)) mode = 'split';
    state.mode = mode;
    storageSet('qx-mode', mode);
    el.panes.dataset.mode = mode;
    for (const b of modeButtons) b.setAttribute('aria-pressed', b.dataset.mode === mode ? 'true' : 'false');
    if (mode !== 'edit') renderPreview().catch(report);
  }

  async function renderPreview() {
    if (!state.current || state.mode === 'edit') return;
    const id = state.current.id;
    const seq = ++state.renderSeq;
    const data = await request('/api/render', { body: { id, body: el.text.value } });
    if (seq !== state.renderSeq || !state.current || state.current.id !== id) return;
    el.preview.innerHTML = previewHtml(data.html);
  }

  function schedulePreview() {
    clearTimeout(state.renderTimer);
    state.renderTimer = setTimeout(() => {
      renderPreview().catch(report);
    }, 200);
  }

  // ---------------------------------------------------------------------------
  // Saving

  function scheduleSave() {
    clearTimeout(state.saveTimer);
    state.saveTimer = setTimeout(() => {
      save().catch(report);
    }, 700);
  }

  function onTextInput() {
    if (!state.current) return;
    state.dirty = true;
    state.edits++;
    setStatus('unsaved');
    schedulePreview();
    scheduleSave();
  }

  // Saves the open note. Does nothing without an open note, when nothing
  // changed and the save is not forced, or while another save runs. A forced
  // save made while the conflict box shows overwrites the file on disk.
  function save(force = false) {
    if (!state.current) return Promise.resolve();
    if (!state.dirty && !force) return Promise.resolve();
    if (state.saving) return Promise.resolve();
    clearTimeout(state.saveTimer);
    state.savePromise = doSave(force);
    return state.savePromise;
  }

  async function doSave(force) {
    state.saving = true;
    setStatus('saving');
    const cur = state.current;
    const edits = state.edits;
    const overwrite = force && !el.conflict.hidden;
    try {
      const data = await request('/api/note', {
        body: { id: cur.id, body: el.text.value, mtime: overwrite ? '' : cur.mtime },
      });
      // Only while the note is still open as it was when the save began: an
      // answer that arrives after the note was reopened or left changes nothing.
      if (state.current === cur) {
        cur.mtime = data.note.mtime;
        state.dirty = state.edits !== edits;
        el.conflict.hidden = true;
        setStatus(state.dirty ? 'unsaved' : 'saved');
        showPath();
      }
      loadTags().catch(ignore);
      if (!state.query.trim()) loadList().catch(ignore);
    } catch (err) {
      if (state.current === cur) {
        setStatus('saveFailed');
        if (err.code === 'conflict') el.conflict.hidden = false;
      }
      if (err.code !== 'conflict') report(err);
    } finally {
      state.saving = false;
      state.savePromise = null;
      if (state.current && state.dirty && el.conflict.hidden) scheduleSave();
    }
  }

  // Saves at once when there are unsaved changes and no conflict is shown;
  // waits for a save already under way first.
  async function flush() {
    while (state.savePromise) await state.savePromise;
    if (state.current && state.dirty && el.conflict.hidden) await save();
  }

  async function reloadFromDisk() {
    if (!state.current) return;
    const { id, mtime: stale } = state.current;
    state.current = null;
    state.dirty = false;
    clearTimeout(state.saveTimer);
    await openNote(id);
    // The conflict proved that the file changed after `stale`. The server
    // looks at the folder again at most once a second, so an answer that
    // still carries that time is its older copy: ask again shortly.
    for (let i = 0; i < 4; i++) {
      const cur = state.current;
      if (!cur || cur.id !== id || cur.mtime !== stale || state.dirty) break;
      await new Promise((resolve) => setTimeout(resolve, 400));
      if (state.current !== cur || state.dirty) break;
      state.current = null;
      await openNote(id);
    }
  }

  function keepMine() {
    if (!state.current) return Promise.resolve();
    const p = save(true);
    el.conflict.hidden = true;
    return p;
  }

  // ---------------------------------------------------------------------------
  // Creating, renaming, deleting

  async function createNote(title, body) {
    await flush();
    const data = await request('/api/note', { body: { title: title || t('untitled'), body: body || '' } });
    const id = data.note.id;
    history.pushState(null, '', noteHash(id));
    await openNote(id);
    reloadAll().catch(ignore);
  }

  async function newNote() {
    await createNote('', '');
    el.title.focus();
    el.title.select();
  }

  async function commitTitle() {
    if (!state.current) return;
    const cur = state.current;
    const wanted = el.title.value.trim();
    if (!wanted || wanted === cur.title) {
      el.title.value = cur.title;
      return;
    }
    const seq = state.openSeq;
    await flush();
    let data;
    try {
      data = await request('/api/rename', { body: { id: cur.id, title: wanted } });
    } catch (err) {
      if (state.current === cur) el.title.value = cur.title;
      if (err.code === 'exists') toast(t('renameExists'));
      else report(err);
      return;
    }
    toast(t('renamed', Array.isArray(data.updated) ? data.updated.length : 0));
    // The user may have moved on to another note while the rename ran.
    if (state.current === cur && state.openSeq === seq) {
      history.replaceState(null, '', noteHash(data.id));
      state.current = null;
      state.dirty = false;
      await openNote(data.id);
    }
    reloadAll().catch(ignore);
  }

  async function deleteNote() {
    if (!state.current) return;
    const cur = state.current;
    if (!window.confirm(t('confirmDelete', cur.title))) return;
    clearTimeout(state.saveTimer);
    // A save still under way could write the file again after the delete.
    while (state.savePromise) await state.savePromise;
    await request('/api/delete', { body: { id: cur.id } });
    closeNote();
    state.notes = state.notes.filter((n) => n.id !== cur.id);
    toast(t('deleted'));
    location.hash = '#/';
    reloadAll().catch(ignore);
  }

  // ---------------------------------------------------------------------------
  // Archives, samples, quit

  function closeMenu() {
    el.menu.open = false;
  }

  async function exportNotes(format) {
    closeMenu();
    await flush();
    toast(t('exporting'));
    const res = await request('/api/export?format=' + format, { raw: true });
    if (!res.ok) throw new Error(res.statusText || 'HTTP ' + res.status);
    const blob = await res.blob();
    const disposition = res.headers.get('Content-Disposition') || '';
    const m = /filename="([^"]+)"/.exec(disposition);
    const name = m ? m[1] : 'quirelle-' + format + '.zip';
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  async function importChosen() {
    const files = Array.from(el.importFile.files || []);
    if (!files.length) return;
    const form = new FormData();
    for (const f of files) form.append('files', f, f.name);
    try {
      const data = await request('/api/import', { body: form });
      const imported = Array.isArray(data.imported) ? data.imported.length : 0;
      const skipped = Array.isArray(data.skipped) ? data.skipped.length : 0;
      toast(t('imported', imported, skipped));
      reloadAll().catch(ignore);
    } finally {
      el.importFile.value = '';
    }
  }

  async function createSamples() {
    const set = samples[lang] || samples.en;
    let first = '';
    for (const [title, lines] of set) {
      const data = await request('/api/note', { body: { title, body: lines.join('\n') } });
      if (!first) first = data.note.id;
    }
    await Promise.all([loadList(false), loadTags()]);
    if (first) location.hash = noteHash(first);
  }

  async function quit() {
    closeMenu();
    await flush();
    await request('/api/quit', { method: 'POST' });
    state.stopped = true;
    state.dirty = false;
    clearTimeout(state.saveTimer);
    clearTimeout(state.renderTimer);
    clearTimeout(state.searchTimer);
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = t('stopped');
    document.body.replaceChildren(p);
    document.title = 'Quirelle';
  }

  // ---------------------------------------------------------------------------
  // Event wiring

  function guarded(fn) {
    return (...args) => {
      if (state.stopped) return;
      Promise.resolve()
        .then(() => fn(...args))
        .catch(report);
    };
  }

  function onKey(e) {
    if (state.stopped) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.code && e.code.startsWith('Key') ? e.code.slice(3).toLowerCase() : String(e.key).toLowerCase();
    if (mod && !e.altKey && key === 'k') {
      e.preventDefault();
      el.search.focus();
      el.search.select();
    } else if (mod && !e.altKey && key === 's') {
      e.preventDefault();
      save(true).catch(report);
    } else if (mod && !e.altKey && key === 'e') {
      e.preventDefault();
      setMode({ edit: 'split', split: 'preview', preview: 'edit' }[state.mode] || 'split');
    } else if (e.altKey && !mod && key === 'n') {
      e.preventDefault();
      guarded(newNote)();
    }
  }

  function onPreviewClick(e) {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || !el.preview.contains(a)) return;
    const href = a.getAttribute('href') || '';
    if (href.startsWith('#') && !href.startsWith('#/')) {
      e.preventDefault();
      const id = decode(href.slice(1));
      const target = id ? findInPreview(id) : el.preview.querySelector('h1');
      if (target) target.scrollIntoView({ block: 'start' });
    } else if (/^(https?:|mailto:)/i.test(href)) {
      // Outside addresses open in a new tab so the editor stays where it is.
      e.preventDefault();
      window.open(href, '_blank', 'noopener,noreferrer');
    }
  }

  function wire() {
    el.search.addEventListener('input', () => {
      state.query = el.search.value;
      scheduleSearch();
    });
    el.search.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        guarded(setSearch)('');
      } else if (e.key === 'Enter') {
        e.preventDefault();
        const first = el.list.querySelector('a[href]');
        if (first) {
          if (location.hash === first.getAttribute('href')) guarded(route)();
          else location.hash = first.getAttribute('href');
          first.focus();
        }
      }
    });

    el.newBtn.addEventListener('click', guarded(newNote));
    el.emptyNew.addEventListener('click', guarded(newNote));
    el.samples.addEventListener('click', guarded(createSamples));
    el.importBtn.addEventListener('click', () => {
      closeMenu();
      el.importFile.click();
    });
    el.importFile.addEventListener('change', guarded(importChosen));
    el.exportMd.addEventListener('click', guarded(() => exportNotes('md')));
    el.exportHtml.addEventListener('click', guarded(() => exportNotes('html')));
    el.quit.addEventListener('click', guarded(quit));
    el.lang.addEventListener('change', () => {
      if (!languages.includes(el.lang.value)) return;
      lang = el.lang.value;
      storageSet('qx-lang', lang);
      applyLanguage();
      reloadAll().catch(report);
    });

    document.addEventListener('click', (e) => {
      if (el.menu.open && !el.menu.contains(e.target)) closeMenu();
    });
    el.menu.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && el.menu.open) {
        closeMenu();
        el.menu.querySelector('summary').focus();
      }
    });

    for (const b of modeButtons) b.addEventListener('click', () => setMode(b.dataset.mode));
    el.text.addEventListener('input', onTextInput);
    el.title.addEventListener('change', guarded(commitTitle));
    el.title.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        el.text.focus();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        if (state.current) el.title.value = state.current.title;
        el.text.focus();
      }
    });
    el.deleteBtn.addEventListener('click', guarded(deleteNote));
    el.reload.addEventListener('click', guarded(reloadFromDisk));
    el.overwrite.addEventListener('click', guarded(keepMine));
    el.preview.addEventListener('click', onPreviewClick);

    document.addEventListener('keydown', onKey);
    window.addEventListener('hashchange', onRoute);
    window.addEventListener('focus', () => {
      if (state.stopped) return;
      reloadAll().catch(ignore);
    });
    window.addEventListener('beforeunload', (e) => {
      if (state.stopped || !state.dirty) return;
      if (el.conflict.hidden) save().catch(ignore);
      e.preventDefault();
      e.returnValue = '';
    });
  }

  // ---------------------------------------------------------------------------
  // Start

  async function start() {
    lang = chooseLanguage();
    applyLanguage();
    const storedMode = storageGet('qx-mode');
    setMode(modes.includes(storedMode) ? storedMode : 'split');
    wire();
    request('/api/info')
      .then((info) => {
        state.info = info;
        showInfo();
      })
      .catch(ignore);
    loadTags().catch(report);
    await loadList(false);
    await route();
  }

  start().catch(report);
})();
