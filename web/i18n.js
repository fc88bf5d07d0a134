// @ts-check
// Messages in three languages, the choice of language, and dates shown in
// the chosen language's locale.

// For each language, a map from text key to a text or a function that builds
// one. A key missing in a language falls back to English.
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
    confirmLeave: 'The open note has changes that could not be saved. Go on without them?',
    confirmDelete: (title) => 'Move “' + title + '” to the .trash folder?',
    deleted: 'Moved to .trash',
    linkedFrom: 'Linked from',
    noBacklinks: 'No other note links here yet.',
    emptyTitle: 'No notes yet',
    emptyText: 'Every note is a Markdown file in your notes folder. Start with an empty note or create three small sample notes that show links, tags and tasks.',
    createSamples: 'Create sample notes',
    untitled: 'Untitled',
    renamed: (n) => (n === 0 ? 'Renamed' : 'Renamed; links updated in ' + n + ' note(s)'),
    renameUnsaved: 'Save the changes first: the note was not renamed',
    renameExists: 'A note with this name already exists in the folder',
    pictureUploading: (name) => 'Uploading ' + name + '…',
    pictureProgress: (name, percent) => 'Uploading ' + name + ': ' + percent + '%',
    pictureStored: (path) => 'Picture stored as ' + path,
    pictureBadType: (name) => name + ' was not added: only PNG, JPEG, GIF, WebP, SVG and AVIF pictures can be',
    pictureBadContent: (name) => name + ' was not added: its content is not the picture its name says',
    pictureTooLarge: (name) => name + ' was not added: a picture may have at most 8 MB',
    pictureFailed: (name) => name + ' was not added',
    attachmentIsNote: (name) => name + ' was not added: a Markdown file is a note; import it instead',
    imported: (n, skipped) => 'Imported: ' + n + (skipped !== 0 ? ', skipped: ' + skipped : ''),
    exporting: 'Preparing the archive…',
    stopped: 'Quirelle has stopped. You can close this tab.',
    folder: 'Notes folder',
    version: 'Version',
    notFound: 'This note no longer exists.',
    error: 'Something went wrong',
    edited: (date) => 'edited ' + date,
    searchLabel: 'Search',
    titleLabel: 'Title',
    textLabel: 'Note text',
    editorFailed: 'The editor could not be loaded, so this note cannot be edited here. Reload the page to try again.',
    vimMode: 'Vim keys in the editor',
    modeLabel: 'Mode',
    showDiff: 'Show differences',
    diffLegend: (a, b) => '− ' + a + '    + ' + b,
    diffDisk: 'the file on disk',
    diffMine: 'your text',
    diffNote: 'this note',
    diffSame: 'No differences',
    foldedLines: (n) => '⋯ ' + n + ' unchanged lines',
    close: 'Close',
    saveAgain: 'Save my text here again',
    saveAsNew: 'Save my text as a new note',
    grewTooLarge: "This note's file grew larger than 8 MB, too large to open here. Your text stays here and is not saved over the file.",
    tooLargeToOpen: 'This note is larger than 8 MB, too large to open here.',
    updatedFromDisk: 'Updated from disk',
    syncCopy: 'Copy left by a sync tool',
    syncCopies: 'A sync tool left copies of this note:',
    compare: 'Compare',
    moreTags: (n) => n + ' more',
    openNote: 'Open note… (Ctrl+O)',
    switcherTitle: 'Open a note',
    switcherLabel: 'Note title or folder',
    switcherPlaceholder: 'Type a title or folder',
    switcherHint: '↑↓ choose · Enter opens · Shift+Enter creates · Esc closes',
    switcherCount: (n) => (n === 0 ? 'No matching notes' : n === 1 ? '1 note' : n + ' notes'),
    switcherCreate: (title) => 'Create “' + title + '”',
    switcherCreateKey: 'Shift+Enter',
    historyMenu: 'History… (Ctrl+Shift+H)',
    historyTitle: 'History',
    historyVersions: 'Earlier versions',
    historyHint: '↑↓ choose · Enter restores · Esc closes',
    historyRestore: 'Restore this version',
    historyRestored: (time) => 'The version of ' + time + ' is back in the editor and is saved like any change',
    historyLoading: 'Loading…',
    historyEmpty: 'No earlier versions of this note yet. One is kept when you save after a pause (then at most one every five minutes), and before another program, a rename or a delete replaces its text.',
    historyOff: 'History is off: no earlier versions of notes are kept.',
    historyOffProblem: (problem) => 'History is off: ' + problem,
    historyFailed: (detail) => 'Could not load the history: ' + detail,
    historyReadFailed: (detail) => 'Could not load this version: ' + detail,
    historyGone: 'This version is no longer there: it was removed by thinning, which keeps fewer versions as they grow older.',
    historyVersionName: (time) => 'the version of ' + time,
    historyEarlierName: (id) => 'earlier name: ' + id,
    historyNoNote: 'Open a note to see its earlier versions',
    historySave: 'saved',
    historyOutside: 'changed by another program',
    historyRename: 'before rename',
    historyDelete: 'before delete',
    historyLinks: 'links rewritten',
    historyConflict: 'overwritten after a conflict',
    showEarlier: 'Show the earlier version',
    graphMenu: 'Graph… (Ctrl+Shift+G)',
    graphTitle: 'Graph',
    graphScope: 'Show',
    graphScopeNote: 'This note’s links',
    graphScopeAll: 'All notes',
    graphDepth: 'Steps',
    graphFilter: 'Filter',
    graphFilterPlaceholder: 'Folder/, #tag or words',
    graphColour: 'Colour by',
    graphByFolder: 'folder',
    graphByTag: 'tag',
    graphList: 'Notes in the graph',
    graphCanvas: 'Drawing of the links between the notes; the same notes are listed beside it',
    graphLoading: 'Loading…',
    graphFailed: (detail) => 'Could not load the graph: ' + detail,
    graphOmitted: (shown, total) => 'Showing ' + shown + ' of ' + total + ', the closest and best-linked first. A filter narrows it.',
    graphEmpty: 'No notes match.',
    graphNoNote: 'Open a note to see its links, or show all notes.',
    graphGone: 'This note is no longer there.',
    graphMissing: 'no note yet',
    graphLinks: (n) => (n === 1 ? '1 link' : n + ' links'),
    graphHint: '↑↓ choose · Enter opens · drag moves · wheel zooms · Esc closes',
    mergeTitle: 'Merge',
    merge: 'Merge',
    mergeWhat: (copy, note) => copy + ' into ' + note,
    mergeBase: (time) => 'Merged against the version of ' + time + ' that both started from.',
    mergeNoBase: 'No earlier version both started from is kept: every difference is shown.',
    mergeClean: (merged) => merged + ' changes merged by themselves; nothing overlaps.',
    mergeConflicts: (merged, n) => merged + ' changes merged by themselves; ' + n + ' overlap: choose for each.',
    mergeBadBytes: 'The copy holds bytes that are not UTF-8: they show, and would be saved, as �.',
    mergeMine: 'This note',
    mergeTheirs: 'The copy',
    mergeTakeMine: 'Take mine',
    mergeTakeTheirs: 'Take theirs',
    mergeTakeBoth: 'Take both',
    mergeKeepBoth: 'Keep both',
    mergeSave: 'Save the merge',
    mergeOpen: (n) => (n === 1 ? '1 change to choose' : n + ' changes to choose'),
    mergeChanged: 'The note changed while merging: nothing was changed; merge again.',
    mergeNotSaved: 'The merge is in the editor but not saved yet: the copy stays until it is.',
    mergeDone: 'Merged and saved; the copy was deleted (its text stays in the history).',
    mergeFailed: (detail) => 'Could not merge: ' + detail,
    copyOfGone: (title) => 'This is a copy of “' + title + '”, which no longer exists: it is a note of its own now.',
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
    confirmLeave: 'В открытой заметке есть изменения, которые не удалось сохранить. Продолжить без них?',
    confirmDelete: (title) => 'Переместить «' + title + '» в папку .trash?',
    deleted: 'Перемещено в .trash',
    linkedFrom: 'Ссылаются сюда',
    noBacklinks: 'Сюда пока не ссылается ни одна заметка.',
    emptyTitle: 'Заметок пока нет',
    emptyText: 'Каждая заметка — это файл Markdown в папке заметок. Начните с пустой заметки или создайте три небольшие заметки-примера со ссылками, тегами и задачами.',
    createSamples: 'Создать заметки-примеры',
    untitled: 'Без названия',
    renamed: (n) => (n === 0 ? 'Переименовано' : 'Переименовано; ссылки обновлены в заметках: ' + n),
    renameUnsaved: 'Сначала сохраните изменения: заметка не переименована',
    renameExists: 'В этой папке уже есть заметка с таким названием',
    pictureUploading: (name) => 'Загружается ' + name + '…',
    pictureProgress: (name, percent) => 'Загружается ' + name + ': ' + percent + '%',
    pictureStored: (path) => 'Картинка сохранена как ' + path,
    pictureBadType: (name) => name + ' не добавлен: можно добавлять только картинки PNG, JPEG, GIF, WebP, SVG и AVIF',
    pictureBadContent: (name) => name + ' не добавлен: содержимое не совпадает с типом картинки в имени',
    pictureTooLarge: (name) => name + ' не добавлен: картинка может занимать не больше 8 МБ',
    pictureFailed: (name) => name + ' не добавлен',
    attachmentIsNote: (name) => name + ' не добавлен: файл Markdown — это заметка; импортируйте его',
    imported: (n, skipped) => 'Импортировано: ' + n + (skipped !== 0 ? ', пропущено: ' + skipped : ''),
    exporting: 'Готовим архив…',
    stopped: 'Квирель остановлена. Эту вкладку можно закрыть.',
    folder: 'Папка заметок',
    version: 'Версия',
    notFound: 'Этой заметки больше нет.',
    error: 'Что-то пошло не так',
    edited: (date) => 'изменено ' + date,
    searchLabel: 'Поиск',
    titleLabel: 'Название',
    textLabel: 'Текст заметки',
    editorFailed: 'Не удалось загрузить редактор, поэтому заметку здесь нельзя изменить. Обновите страницу, чтобы попробовать снова.',
    vimMode: 'Клавиши vim в редакторе',
    modeLabel: 'Режим',
    showDiff: 'Показать различия',
    diffLegend: (a, b) => '− ' + a + '    + ' + b,
    diffDisk: 'файл на диске',
    diffMine: 'ваш текст',
    diffNote: 'эта заметка',
    diffSame: 'Различий нет',
    foldedLines: (n) => '⋯ строк без изменений: ' + n,
    close: 'Закрыть',
    saveAgain: 'Сохранить мой текст здесь снова',
    saveAsNew: 'Сохранить мой текст как новую заметку',
    grewTooLarge: 'Файл этой заметки стал больше 8 МБ, и открыть его здесь нельзя. Ваш текст остаётся здесь и не записывается поверх файла.',
    tooLargeToOpen: 'Эта заметка больше 8 МБ, открыть её здесь нельзя.',
    updatedFromDisk: 'Обновлено с диска',
    syncCopy: 'Копия, оставленная программой синхронизации',
    syncCopies: 'Программа синхронизации оставила копии этой заметки:',
    compare: 'Сравнить',
    moreTags: (n) => 'ещё ' + n,
    openNote: 'Открыть заметку… (Ctrl+O)',
    switcherTitle: 'Открыть заметку',
    switcherLabel: 'Название заметки или папка',
    switcherPlaceholder: 'Введите название или папку',
    switcherHint: '↑↓ выбор · Enter открыть · Shift+Enter создать · Esc закрыть',
    switcherCount: (n) => {
      if (n === 0) return 'Подходящих заметок нет';
      const d10 = n % 10;
      const d100 = n % 100;
      if (d10 === 1 && d100 !== 11) return n + ' заметка';
      if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return n + ' заметки';
      return n + ' заметок';
    },
    switcherCreate: (title) => 'Создать «' + title + '»',
    switcherCreateKey: 'Shift+Enter',
    historyMenu: 'История… (Ctrl+Shift+H)',
    historyTitle: 'История',
    historyVersions: 'Прежние версии',
    historyHint: '↑↓ выбор · Enter восстановить · Esc закрыть',
    historyRestore: 'Восстановить эту версию',
    historyRestored: (time) => 'Версия от ' + time + ' снова в редакторе и сохранится как любое изменение',
    historyLoading: 'Загрузка…',
    historyEmpty: 'Прежних версий этой заметки пока нет. Версия сохраняется, когда вы сохраняете после перерыва (затем не чаще раза в пять минут), и перед тем, как другая программа, переименование или удаление заменит её текст.',
    historyOff: 'История выключена: прежние версии заметок не сохраняются.',
    historyOffProblem: (problem) => 'История выключена: ' + problem,
    historyFailed: (detail) => 'Не удалось загрузить историю: ' + detail,
    historyReadFailed: (detail) => 'Не удалось загрузить эту версию: ' + detail,
    historyGone: 'Этой версии больше нет: её удалило прореживание, которое с возрастом оставляет всё меньше версий.',
    historyVersionName: (time) => 'версия от ' + time,
    historyEarlierName: (id) => 'прежнее имя: ' + id,
    historyNoNote: 'Откройте заметку, чтобы увидеть её прежние версии',
    historySave: 'сохранено',
    historyOutside: 'изменено другой программой',
    historyRename: 'перед переименованием',
    historyDelete: 'перед удалением',
    historyLinks: 'ссылки переписаны',
    historyConflict: 'перезаписано после конфликта',
    showEarlier: 'Показать прежнюю версию',
    graphMenu: 'Граф… (Ctrl+Shift+G)',
    graphTitle: 'Граф',
    graphScope: 'Показать',
    graphScopeNote: 'Связи этой заметки',
    graphScopeAll: 'Все заметки',
    graphDepth: 'Шагов',
    graphFilter: 'Фильтр',
    graphFilterPlaceholder: 'Папка/, #тег или слова',
    graphColour: 'Цвет по',
    graphByFolder: 'папке',
    graphByTag: 'тегу',
    graphList: 'Заметки графа',
    graphCanvas: 'Рисунок связей между заметками; те же заметки перечислены рядом',
    graphLoading: 'Загрузка…',
    graphFailed: (detail) => 'Не удалось загрузить граф: ' + detail,
    graphOmitted: (shown, total) => 'Показано ' + shown + ' из ' + total + ', сначала ближайшие и самые связанные. Фильтр сужает выбор.',
    graphEmpty: 'Подходящих заметок нет.',
    graphNoNote: 'Откройте заметку, чтобы увидеть её связи, или покажите все заметки.',
    graphGone: 'Этой заметки больше нет.',
    graphMissing: 'заметки ещё нет',
    graphLinks: (n) => 'связей: ' + n,
    graphHint: '↑↓ выбор · Enter открывает · перетаскивание двигает · колесо масштабирует · Esc закрывает',
    mergeTitle: 'Слияние',
    merge: 'Слить',
    mergeWhat: (copy, note) => copy + ' в ' + note,
    mergeBase: (time) => 'Слияние относительно общей исходной версии от ' + time + '.',
    mergeNoBase: 'Общей исходной версии в истории нет: показано каждое различие.',
    mergeClean: (merged) => 'Изменений слито само: ' + merged + '; пересечений нет.',
    mergeConflicts: (merged, n) => 'Изменений слито само: ' + merged + '; пересекаются: ' + n + ', выберите для каждого.',
    mergeBadBytes: 'В копии есть байты не в UTF-8; они показаны как �.',
    mergeMine: 'Эта заметка',
    mergeTheirs: 'Копия',
    mergeTakeMine: 'Взять моё',
    mergeTakeTheirs: 'Взять их',
    mergeTakeBoth: 'Взять оба',
    mergeKeepBoth: 'Оставить обе',
    mergeSave: 'Сохранить слияние',
    mergeOpen: (n) => 'Осталось выбрать: ' + n,
    mergeChanged: 'Заметка изменилась во время слияния: ничего не изменено; слейте снова.',
    mergeNotSaved: 'Слияние в редакторе, но ещё не сохранено: копия остаётся, пока оно не сохранится.',
    mergeDone: 'Слито и сохранено; копия удалена (её текст остаётся в истории).',
    mergeFailed: (detail) => 'Не удалось слить: ' + detail,
    copyOfGone: (title) => 'Это копия заметки «' + title + '», которой больше нет: теперь это самостоятельная заметка.',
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
    confirmLeave: 'Die offene Notiz hat Änderungen, die nicht gespeichert werden konnten. Ohne sie fortfahren?',
    confirmDelete: (title) => '„' + title + '“ in den Ordner .trash verschieben?',
    deleted: 'In .trash verschoben',
    linkedFrom: 'Verlinkt von',
    noBacklinks: 'Noch keine andere Notiz verlinkt hierher.',
    emptyTitle: 'Noch keine Notizen',
    emptyText: 'Jede Notiz ist eine Markdown-Datei in Ihrem Notizordner. Beginnen Sie mit einer leeren Notiz oder legen Sie drei kleine Beispielnotizen an, die Links, Tags und Aufgaben zeigen.',
    createSamples: 'Beispielnotizen anlegen',
    untitled: 'Unbenannt',
    renamed: (n) => (n === 0 ? 'Umbenannt' : 'Umbenannt; Links in ' + n + ' Notiz(en) aktualisiert'),
    renameUnsaved: 'Zuerst die Änderungen speichern: die Notiz wurde nicht umbenannt',
    renameExists: 'Im Ordner gibt es bereits eine Notiz mit diesem Namen',
    pictureUploading: (name) => name + ' wird hochgeladen…',
    pictureProgress: (name, percent) => name + ' wird hochgeladen: ' + percent + ' %',
    pictureStored: (path) => 'Bild gespeichert als ' + path,
    pictureBadType: (name) => name + ' wurde nicht eingefügt: nur Bilder in PNG, JPEG, GIF, WebP, SVG und AVIF sind möglich',
    pictureBadContent: (name) => name + ' wurde nicht eingefügt: der Inhalt ist nicht das Bild, das der Name angibt',
    pictureTooLarge: (name) => name + ' wurde nicht eingefügt: ein Bild darf höchstens 8 MB groß sein',
    pictureFailed: (name) => name + ' wurde nicht eingefügt',
    attachmentIsNote: (name) => name + ' wurde nicht eingefügt: eine Markdown-Datei ist eine Notiz; bitte importieren',
    imported: (n, skipped) => 'Importiert: ' + n + (skipped !== 0 ? ', übersprungen: ' + skipped : ''),
    exporting: 'Archiv wird vorbereitet…',
    stopped: 'Quirelle wurde beendet. Sie können diesen Tab schließen.',
    folder: 'Notizordner',
    version: 'Version',
    notFound: 'Diese Notiz gibt es nicht mehr.',
    error: 'Etwas ist schiefgelaufen',
    edited: (date) => 'bearbeitet ' + date,
    searchLabel: 'Suche',
    titleLabel: 'Titel',
    textLabel: 'Notiztext',
    editorFailed: 'Der Editor konnte nicht geladen werden, daher lässt sich diese Notiz hier nicht bearbeiten. Laden Sie die Seite neu, um es erneut zu versuchen.',
    vimMode: 'Vim-Tasten im Editor',
    modeLabel: 'Modus',
    showDiff: 'Unterschiede anzeigen',
    diffLegend: (a, b) => '− ' + a + '    + ' + b,
    diffDisk: 'die Datei auf der Festplatte',
    diffMine: 'Ihr Text',
    diffNote: 'diese Notiz',
    diffSame: 'Keine Unterschiede',
    foldedLines: (n) => '⋯ ' + n + ' unveränderte Zeilen',
    close: 'Schließen',
    saveAgain: 'Meinen Text hier wieder speichern',
    saveAsNew: 'Meinen Text als neue Notiz speichern',
    grewTooLarge: 'Die Datei dieser Notiz ist größer als 8 MB geworden und kann hier nicht geöffnet werden. Ihr Text bleibt hier und wird nicht über die Datei gespeichert.',
    tooLargeToOpen: 'Diese Notiz ist größer als 8 MB und kann hier nicht geöffnet werden.',
    updatedFromDisk: 'Von der Festplatte aktualisiert',
    syncCopy: 'Kopie eines Synchronisierungsprogramms',
    syncCopies: 'Ein Synchronisierungsprogramm hat Kopien dieser Notiz hinterlassen:',
    compare: 'Vergleichen',
    moreTags: (n) => n + ' weitere',
    openNote: 'Notiz öffnen… (Strg+O)',
    switcherTitle: 'Notiz öffnen',
    switcherLabel: 'Titel oder Ordner der Notiz',
    switcherPlaceholder: 'Titel oder Ordner eingeben',
    switcherHint: '↑↓ wählen · Enter öffnet · Umschalt+Enter legt an · Esc schließt',
    switcherCount: (n) => (n === 0 ? 'Keine passende Notiz' : n === 1 ? '1 Notiz' : n + ' Notizen'),
    switcherCreate: (title) => '„' + title + '“ anlegen',
    switcherCreateKey: 'Umschalt+Enter',
    historyMenu: 'Verlauf… (Strg+Umschalt+H)',
    historyTitle: 'Verlauf',
    historyVersions: 'Frühere Versionen',
    historyHint: '↑↓ wählen · Enter stellt wieder her · Esc schließt',
    historyRestore: 'Diese Version wiederherstellen',
    historyRestored: (time) => 'Die Version vom ' + time + ' steht wieder im Editor und wird wie jede Änderung gespeichert',
    historyLoading: 'Wird geladen…',
    historyEmpty: 'Von dieser Notiz gibt es noch keine früheren Versionen. Eine wird behalten, wenn Sie nach einer Pause speichern (dann höchstens eine alle fünf Minuten), und bevor ein anderes Programm, ein Umbenennen oder ein Löschen ihren Text ersetzt.',
    historyOff: 'Der Verlauf ist aus: frühere Versionen von Notizen werden nicht behalten.',
    historyOffProblem: (problem) => 'Der Verlauf ist aus: ' + problem,
    historyFailed: (detail) => 'Der Verlauf konnte nicht geladen werden: ' + detail,
    historyReadFailed: (detail) => 'Diese Version konnte nicht geladen werden: ' + detail,
    historyGone: 'Diese Version gibt es nicht mehr: sie wurde beim Ausdünnen entfernt, das mit dem Alter weniger Versionen behält.',
    historyVersionName: (time) => 'die Version vom ' + time,
    historyEarlierName: (id) => 'früherer Name: ' + id,
    historyNoNote: 'Öffnen Sie eine Notiz, um ihre früheren Versionen zu sehen',
    historySave: 'gespeichert',
    historyOutside: 'von einem anderen Programm geändert',
    historyRename: 'vor dem Umbenennen',
    historyDelete: 'vor dem Löschen',
    historyLinks: 'Links umgeschrieben',
    historyConflict: 'nach einem Konflikt überschrieben',
    showEarlier: 'Frühere Version anzeigen',
    graphMenu: 'Graph… (Strg+Umschalt+G)',
    graphTitle: 'Graph',
    graphScope: 'Zeigen',
    graphScopeNote: 'Links dieser Notiz',
    graphScopeAll: 'Alle Notizen',
    graphDepth: 'Schritte',
    graphFilter: 'Filter',
    graphFilterPlaceholder: 'Ordner/, #Schlagwort oder Wörter',
    graphColour: 'Farbe nach',
    graphByFolder: 'Ordner',
    graphByTag: 'Schlagwort',
    graphList: 'Notizen im Graph',
    graphCanvas: 'Zeichnung der Links zwischen den Notizen; dieselben Notizen stehen daneben in einer Liste',
    graphLoading: 'Wird geladen…',
    graphFailed: (detail) => 'Der Graph konnte nicht geladen werden: ' + detail,
    graphOmitted: (shown, total) => shown + ' von ' + total + ' gezeigt, die nächsten und meistverlinkten zuerst. Ein Filter grenzt ein.',
    graphEmpty: 'Keine Notiz passt.',
    graphNoNote: 'Öffnen Sie eine Notiz, um ihre Links zu sehen, oder zeigen Sie alle Notizen.',
    graphGone: 'Diese Notiz gibt es nicht mehr.',
    graphMissing: 'noch keine Notiz',
    graphLinks: (n) => (n === 1 ? '1 Link' : n + ' Links'),
    graphHint: '↑↓ wählen · Enter öffnet · Ziehen bewegt · Mausrad zoomt · Esc schließt',
    mergeTitle: 'Zusammenführen',
    merge: 'Zusammenführen',
    mergeWhat: (copy, note) => copy + ' in ' + note,
    mergeBase: (time) => 'Zusammengeführt gegen die gemeinsame Ausgangsversion vom ' + time + '.',
    mergeNoBase: 'Keine gemeinsame Ausgangsversion aufbewahrt: jeder Unterschied wird gezeigt.',
    mergeClean: (merged) => merged + ' Änderungen von selbst übernommen; nichts überschneidet sich.',
    mergeConflicts: (merged, n) => merged + ' Änderungen von selbst übernommen; ' + n + ' überschneiden sich: bitte jeweils wählen.',
    mergeBadBytes: 'Die Kopie enthält Bytes, die kein UTF-8 sind; sie erscheinen als �.',
    mergeMine: 'Diese Notiz',
    mergeTheirs: 'Die Kopie',
    mergeTakeMine: 'Meine nehmen',
    mergeTakeTheirs: 'Ihre nehmen',
    mergeTakeBoth: 'Beide nehmen',
    mergeKeepBoth: 'Beide behalten',
    mergeSave: 'Zusammenführung speichern',
    mergeOpen: (n) => 'Noch ' + n + ' zu wählen',
    mergeChanged: 'Die Notiz hat sich beim Zusammenführen geändert: nichts wurde geändert; bitte erneut zusammenführen.',
    mergeNotSaved: 'Die Zusammenführung steht im Editor, ist aber noch nicht gespeichert: die Kopie bleibt, bis sie es ist.',
    mergeDone: 'Zusammengeführt und gespeichert; die Kopie wurde gelöscht (ihr Text bleibt im Verlauf).',
    mergeFailed: (detail) => 'Zusammenführen fehlgeschlagen: ' + detail,
    copyOfGone: (title) => 'Dies ist eine Kopie von „' + title + '“, die es nicht mehr gibt: sie ist jetzt eine eigene Notiz.',
  },
};

export const languages = ['en', 'ru', 'de'];
const locales = { en: 'en-GB', ru: 'ru-RU', de: 'de-DE' };

let lang = 'en';

/** @returns {string} the current language */
export function currentLanguage() {
  return lang;
}

/**
 * Looks a key up in the current language, falling back to English; a
 * function entry is called with the arguments given.
 * @param {string} key
 * @param {...any} args
 * @returns {string}
 */
export function t(key, ...args) {
  let entry = messages[lang] ? messages[lang][key] : undefined;
  if (entry === undefined) entry = messages.en[key];
  if (typeof entry === 'function') return entry(...args);
  return entry === undefined ? key : entry;
}

/**
 * The saved choice when it names a language, else the first of the browser's
 * preferred languages that we speak, else English.
 * @param {string|null} saved
 */
export function chooseLanguage(saved) {
  if (saved && languages.includes(saved)) return saved;
  const wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
  for (const l of wanted) {
    const two = String(l || '').slice(0, 2).toLowerCase();
    if (languages.includes(two)) return two;
  }
  return 'en';
}

/**
 * Sets the language and puts its texts into every element marked with a
 * text key: `data-i18n` (text), `data-i18n-placeholder`, `data-i18n-label`
 * (accessible label).
 * @param {string} next
 */
export function setLanguage(next) {
  lang = languages.includes(next) ? next : 'en';
  document.documentElement.lang = lang;
  for (const node of document.querySelectorAll('[data-i18n]')) {
    node.textContent = t(/** @type {HTMLElement} */ (node).dataset.i18n || '');
  }
  for (const node of document.querySelectorAll('[data-i18n-placeholder]')) {
    const input = /** @type {HTMLInputElement} */ (node);
    input.placeholder = t(input.dataset.i18nPlaceholder || '');
  }
  for (const node of document.querySelectorAll('[data-i18n-label]')) {
    node.setAttribute('aria-label', t(/** @type {HTMLElement} */ (node).dataset.i18nLabel || ''));
  }
}

// Building a locale formatter costs far more than using one: lists format a
// date per row, so each language gets its formatters once.
/** @type {Map<string, {time: Intl.DateTimeFormat, day: Intl.DateTimeFormat, moment: Intl.DateTimeFormat}>} */
const formatters = new Map();

function formattersFor(language) {
  let f = formatters.get(language);
  if (!f) {
    const locale = locales[language] || locales.en;
    f = {
      time: new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }),
      day: new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }),
      moment: new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'medium' }),
    };
    formatters.set(language, f);
  }
  return f;
}

/**
 * A modification time as hours and minutes when it is today, otherwise as
 * day, short month and year; empty for a time that does not parse.
 * @param {string} text RFC 3339 time
 */
export function formatDate(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  const f = formattersFor(lang);
  const now = new Date();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? f.time.format(d) : f.day.format(d);
}

/**
 * A moment in full, in local time: date, hours, minutes and seconds (two
 * versions of a note are often minutes apart); empty for a time that does
 * not parse.
 * @param {string} text RFC 3339 time
 */
export function formatMoment(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return formattersFor(lang).moment.format(d);
}
