// Behaviour of the launcher's page: draws the views from what the backend answers and announces,
// and turns the player's clicks into calls of the backend. Every decision (a game's status,
// whether a call is allowed) is the backend's; the page only writes texts, sizes and percentages.
//
// Bridge contract with the window shells (the GTK shell and the web shell both provide it):
// - Methods: `window.quorvane` is an object with one function per bound method of the backend,
//   named exactly as the backend names them (`window.quorvane.Start()`,
//   `window.quorvane.Install(id)`, ...). Each returns a Promise of the method's JSON result
//   (nothing for a method without one) and rejects with an Error whose `message` is the error
//   code. It may appear after this script starts; the page looks for it every 20 ms.
// - Events: `window.quorvaneEvents` is an object with `on(name, handler)`; the handler receives
//   the event's payload, or nothing. The shells put it in place before the page's scripts run;
//   the page's wait checks for it as well, so a late event side is no harm.
//
// The page always writes Spanish; i18n.js turns what shows into English when it has to. Every
// value that comes from the service or the disk and stands inside a composed text is written
// in a `<span data-verbatim>` (see `value`), which i18n.js leaves untranslated.
'use strict';

(() => {
  const ERRORS = {
    credentials: 'El correo o la contraseña no son correctos.',
    too_many: 'Demasiados intentos seguidos. Espera unos minutos y vuelve a probar.',
    banned: 'Esta cuenta está suspendida.',
    offline: 'No hay conexión con Quorvane. Revisa tu conexión a internet.',
    server: 'Algo ha fallado en el servidor. Prueba otra vez en un momento.',
    login: 'Tu sesión ha caducado. Vuelve a iniciar sesión.',
    not_found: 'Este juego todavía no está disponible para tu sistema.',
    corrupt: 'Un archivo llegó dañado varias veces. Prueba de nuevo dentro de un rato.',
    disk: 'No se puede escribir en la carpeta del juego. Elige otra carpeta.',
    running: 'Cierra el juego antes de hacer esto.',
    busy: 'Espera a que termine lo que está haciendo el launcher.',
    launch: 'No se pudo abrir el juego. Prueba con «Reparar».',
    not_installed: 'El juego no está instalado.',
    installed: 'Para cambiar la carpeta, desinstala antes el juego.',
    bad_path: 'La versión publicada tiene un archivo no válido. Avisa al equipo.',
    unsigned: 'Esta versión no lleva la firma de Quorvane y no se instala. Avisa al equipo.',
    not_owned: 'Este juego todavía no está en tu cuenta de Quorvane.',
    server_down: 'El servidor del juego está apagado ahora mismo. Podrás entrar en cuanto vuelva.',
    launcher_old:
      'Este launcher es demasiado antiguo para jugar. Pulsa «Reiniciar» arriba cuando el nuevo esté listo.',
    not_ready: 'El launcher nuevo todavía se está descargando.',
    folder: 'No se pudo abrir la carpeta en el explorador de archivos.',
    bad_setting: 'Ese límite no vale: escribe una velocidad entre 0,01 y 10 000 MB/s.',
    not_empty: 'Elige una carpeta vacía que no esté dentro de la del juego.',
  };

  const SYSTEM = { macos: 'macOS', windows: 'Windows' };

  const WATCH_MS = 5000;
  const TOAST_MS = 7000;
  const BRIDGE_POLL_MS = 20;

  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));

  const state = {
    session: null,
    games: [],
    current: null,
    progress: new Map(), // game id -> last Progress; never emptied
    self: {},
    menuEntries: { all: true, off: [] }, // the games' entries in the system's menu
    watching: null,
    toastTimer: null,
  };

  const el = {
    email: $('#email'),
    password: $('#password'),
    loginForm: $('[data-login]'),
    loginError: $('[data-login-error]'),
    loginSubmit: $('[data-login-submit]'),
    offline: $('[data-offline]'),
    update: $('[data-update]'),
    updateText: $('[data-update-text]'),
    updateDo: $('[data-update-do]'),
    initial: $('[data-acct-initial]'),
    acctEmail: $('[data-acct-email]'),
    menuEntries: $('[data-menu-entries]'),
    menuEntry: $('[data-menu-entry]'),
    games: $('[data-games]'),
    game: $('[data-game]'),
    tagline: $('[data-tagline]'),
    action: $('[data-action]'),
    status: $('[data-status]'),
    progress: $('[data-progress]'),
    progressBar: $('[data-progress-bar]'),
    detail: $('[data-detail]'),
    notes: $('[data-notes]'),
    notesTitle: $('[data-notes-title]'),
    notesText: $('[data-notes-text]'),
    toast: $('[data-toast]'),
    dialog: $('[data-dialog]'),
    dialogTitle: $('[data-dialog-title]'),
    dialogText: $('[data-dialog-text]'),
    dialogYes: $('[data-dialog-yes]'),
    dialogNo: $('[data-dialog-no]'),
    downloads: $('[data-downloads]'),
    downloadsLimit: $('[data-downloads-limit]'),
    downloadsPlaying: $('[data-downloads-playing]'),
    downloadsChoices: $$('[name="while-playing"]'),
    downloadsError: $('[data-downloads-error]'),
    downloadsSave: $('[data-downloads-save]'),
  };

  // ---- Texts -----------------------------------------------------------------------------

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  // A value from the service or the disk inside a composed text: kept out of translation.
  const value = (v) => {
    const span = document.createElement('span');
    span.setAttribute('data-verbatim', '');
    span.textContent = text(v);
    return span;
  };

  const write = (target, ...parts) => target.replaceChildren(...parts);

  // es-ES as CLDR has it: decimal comma, and group separators only from five integer digits on.
  const numberES = new Intl.NumberFormat('es-ES', { maximumFractionDigits: 2 });

  // Decimal units. The rounding is done here, on whole numbers, so that halves go up whatever the
  // formatter's own rounding does: 999 500 bytes are 1000 KB, 1 005 000 000 are 1,01 GB.
  const size = (bytes) => {
    const n = Number(bytes) || 0;
    if (n >= 1e9) return numberES.format(Math.round(n / 1e7) / 100) + ' GB';
    if (n >= 1e6) return numberES.format(Math.round(n / 1e6)) + ' MB';
    return numberES.format(Math.max(1, Math.round(n / 1000))) + ' KB';
  };

  const duration = (seconds) => {
    if (seconds < 0) return '';
    if (seconds < 60) return 'menos de un minuto';
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) return minutes + (minutes === 1 ? ' minuto' : ' minutos');
    const rest = minutes % 60;
    return Math.floor(minutes / 60) + ' h' + (rest ? ' ' + rest + ' min' : '');
  };

  const percent = (p) => {
    const total = Number(p.total) || 0;
    if (total <= 0) return 0;
    return Math.max(0, Math.min(100, Math.floor((Number(p.done) * 100) / total)));
  };

  const codeOf = (failure) => {
    const raw = failure !== null && typeof failure === 'object' ? failure.message : failure;
    return text(raw) || 'server';
  };

  const messageFor = (code) => {
    const space = /^space:(\d+)/.exec(code);
    if (space) return 'No hay espacio suficiente en el disco: faltan ' + size(Number(space[1])) + '.';
    // Own keys only: a code such as "constructor" must not find Object's prototype.
    return Object.hasOwn(ERRORS, code) ? ERRORS[code] : ERRORS.server;
  };

  // ---- Bridge ----------------------------------------------------------------------------

  // Any failure, also a method that is missing or throws at once, arrives as a rejection.
  const call = (method, ...args) => new Promise((resolve) => resolve(window.quorvane[method](...args)));
  const ignore = () => {};
  const toastFailure = (failure) => toast(messageFor(codeOf(failure)));

  const signedIn = () => Boolean(state.session && state.session.account);

  // ---- Toast and dialog ------------------------------------------------------------------

  function toast(...parts) {
    write(el.toast, ...parts);
    el.toast.hidden = false;
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(() => {
      el.toast.hidden = true;
      state.toastTimer = null;
    }, TOAST_MS);
  }

  let dialogAnswer = null;

  function confirmDialog(title, body, yes) {
    if (dialogAnswer) dialogAnswer(false);
    write(el.dialogTitle, ...title);
    write(el.dialogText, ...body);
    el.dialogYes.textContent = yes;
    el.dialog.hidden = false;
    el.dialogNo.focus();
    return new Promise((resolve) => {
      dialogAnswer = (answer) => {
        el.dialog.hidden = true;
        el.dialogYes.onclick = null;
        el.dialogNo.onclick = null;
        dialogAnswer = null;
        resolve(answer);
      };
      el.dialogYes.onclick = () => dialogAnswer(true);
      el.dialogNo.onclick = () => dialogAnswer(false);
    });
  }

  // ---- Menus -----------------------------------------------------------------------------

  function closeMenus() {
    for (const panel of $$('[data-menu-panel]')) panel.hidden = true;
    for (const button of $$('[data-menu]')) button.setAttribute('aria-expanded', 'false');
  }

  for (const button of $$('[data-menu]')) {
    button.addEventListener('click', (event) => {
      // Not a click on the document: it must neither follow a link nor close menus there.
      event.stopPropagation();
      const panel = document.querySelector(`[data-menu-panel="${button.dataset.menu}"]`);
      const wasHidden = panel.hidden;
      closeMenus();
      if (wasHidden) {
        panel.hidden = false;
        button.setAttribute('aria-expanded', 'true');
      }
    });
  }

  // ---- Views -----------------------------------------------------------------------------

  function show(view) {
    for (const v of $$('[data-view]')) v.hidden = v.dataset.view !== view;
  }

  function showLogin(message) {
    show('login');
    el.loginError.textContent = message || '';
    if (!el.email.value && state.session && state.session.email) el.email.value = state.session.email;
    (el.email.value ? el.password : el.email).focus();
  }

  function enterMain() {
    const account = state.session.account || {};
    const name = text(account.name);
    for (const n of $$('[data-acct-name]')) n.textContent = name;
    el.acctEmail.textContent = text(account.email);
    el.initial.textContent = name ? Array.from(name)[0].toUpperCase() : '?';
    el.offline.hidden = !state.session.offline;
    show('main');
    refresh();
    loadSelf();
    loadMenuEntries();
  }

  // ---- Sign-in and sign-out --------------------------------------------------------------

  let signingIn = false;

  el.loginForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (signingIn) return;
    const email = el.email.value.trim();
    const password = el.password.value;
    if (!email || !password) {
      el.loginError.textContent = 'Escribe tu correo y tu contraseña.';
      return;
    }
    signingIn = true;
    el.loginSubmit.disabled = true;
    el.loginSubmit.textContent = 'Entrando…';
    el.loginError.textContent = '';
    try {
      const account = await call('Login', email, password);
      if (!state.session) state.session = {};
      state.session.account = account;
      state.session.offline = false;
      el.password.value = '';
      enterMain();
    } catch (failure) {
      el.loginError.textContent = messageFor(codeOf(failure));
    } finally {
      signingIn = false;
      el.loginSubmit.disabled = false;
      el.loginSubmit.textContent = 'Iniciar sesión';
    }
  });

  $('[data-logout]').addEventListener('click', () => {
    closeMenus();
    call('Logout')
      .catch(ignore)
      .then(() => {
        if (state.session) state.session.account = null;
        showLogin();
      });
  });

  // ---- Download settings -----------------------------------------------------------------

  // The rates the backend takes (app/download_settings.h), in MB/s as the dialog writes them.
  const RATE_MIN_MB = 0.01;
  const RATE_MAX_MB = 10000;
  // No group separators in a field: "1.500" would read back as one and a half.
  const fieldNumber = new Intl.NumberFormat('es-ES', { maximumFractionDigits: 2, useGrouping: false });

  const rateText = (bytes) => (Number(bytes) > 0 ? fieldNumber.format(Number(bytes) / 1e6) : '');

  // A typed rate in bytes per second: 0 for an empty field, null for what is no rate the backend
  // takes. A decimal comma or point alike.
  const rateOf = (typed) => {
    const t = typed.trim().replace(',', '.');
    if (t === '') return 0;
    if (!/^\d+(\.\d+)?$/.test(t)) return null;
    const mb = Number(t);
    if (mb < RATE_MIN_MB || mb > RATE_MAX_MB) return null;
    return Math.round(mb * 1e6);
  };

  const chosenWhilePlaying = () => (el.downloadsChoices.find((r) => r.checked) || { value: 'continue' }).value;

  let savingDownloads = false;

  async function openDownloads() {
    closeMenus();
    let current;
    try {
      current = (await call('GetDownloadSettings')) || {};
    } catch (failure) {
      toastFailure(failure);
      return;
    }
    el.downloadsLimit.value = rateText(current.limit);
    el.downloadsPlaying.value = rateText(current.playingLimit);
    // A choice this page does not know is shown as the backend reads it: as "continue".
    const known = el.downloadsChoices.some((r) => r.value === current.whilePlaying);
    for (const r of el.downloadsChoices) r.checked = r.value === (known ? current.whilePlaying : 'continue');
    el.downloadsError.textContent = '';
    el.downloads.hidden = false;
    el.downloadsLimit.focus();
  }

  function closeDownloads() {
    el.downloads.hidden = true;
  }

  async function saveDownloads() {
    if (savingDownloads) return;
    const whilePlaying = chosenWhilePlaying();
    const limit = rateOf(el.downloadsLimit.value);
    const playingLimit = rateOf(el.downloadsPlaying.value);
    const badPlaying = playingLimit === null || (whilePlaying === 'limit' && playingLimit === 0);
    if (limit === null || badPlaying) {
      el.downloadsError.textContent = messageFor('bad_setting');
      (limit === null ? el.downloadsLimit : el.downloadsPlaying).focus();
      return;
    }
    savingDownloads = true;
    el.downloadsSave.disabled = true;
    el.downloadsError.textContent = '';
    try {
      await call('SetDownloadSettings', { limit, whilePlaying, playingLimit });
      closeDownloads();
    } catch (failure) {
      el.downloadsError.textContent = messageFor(codeOf(failure));
    } finally {
      savingDownloads = false;
      el.downloadsSave.disabled = false;
    }
  }

  $('[data-downloads-open]').addEventListener('click', () => {
    openDownloads();
  });
  $('[data-downloads-cancel]').addEventListener('click', closeDownloads);
  el.downloadsSave.addEventListener('click', () => {
    saveDownloads();
  });
  // Typing a lower limit is choosing it.
  el.downloadsPlaying.addEventListener('input', () => {
    for (const r of el.downloadsChoices) r.checked = r.value === 'limit';
  });
  el.downloads.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target instanceof HTMLInputElement) saveDownloads();
  });

  // ---- Update banner ---------------------------------------------------------------------

  // ---- The games in the system's applications menu (the Start menu on Windows) -------------

  const menuEntryOn = (g) => state.menuEntries.all !== false && !state.menuEntries.off.includes(g.id);

  function drawMenuEntries() {
    // The menu of the system the page is shown on: the service's platform word is "windows" on
    // every system, and the web shell's browser runs on the launcher's own machine.
    const windows = /Windows/.test(navigator.userAgent);
    el.menuEntries.textContent = windows ? 'Juegos en el menú Inicio' : 'Juegos en el menú de aplicaciones';
    el.menuEntry.textContent = windows ? 'En el menú Inicio' : 'En el menú de aplicaciones';
    el.menuEntries.setAttribute('aria-checked', String(state.menuEntries.all !== false));
    const g = chosen();
    if (g) el.menuEntry.setAttribute('aria-checked', String(menuEntryOn(g)));
  }

  async function loadMenuEntries() {
    try {
      const answer = (await call('MenuEntries')) || {};
      state.menuEntries = { all: answer.all !== false, off: Array.isArray(answer.off) ? answer.off.map(text) : [] };
    } catch {
      // Never fails in the backend; a broken bridge keeps the last answer.
    }
    drawMenuEntries();
  }

  function setMenuEntry(id, on) {
    closeMenus();
    call('SetMenuEntry', id, on).then(loadMenuEntries, toastFailure);
  }

  el.menuEntries.addEventListener('click', () => setMenuEntry('', state.menuEntries.all === false));
  el.menuEntry.addEventListener('click', () => {
    const g = chosen();
    if (g) setMenuEntry(g.id, !menuEntryOn(g));
  });

  async function loadSelf() {
    try {
      state.self = (await call('SelfUpdateState')) || {};
    } catch {
      // Never fails in the backend; a broken bridge keeps the last answer.
    }
    drawUpdate();
  }

  // The banner for each state of the launcher's own update; no state draws no banner, and a state
  // this page does not know is drawn as one to fetch by hand.
  const offerDownload = (self) => {
    write(el.updateText, 'Hay un launcher nuevo: ', value(self.version));
    el.updateDo.textContent = 'Descargar';
  };
  const UPDATE_VIEW = {
    manual: offerDownload,
    downloading(self) {
      write(el.updateText, 'Descargando el launcher ', value(self.version), '…');
      el.updateDo.hidden = true;
      el.updateDo.textContent = '';
    },
    ready(self) {
      write(el.updateText, 'Launcher ', value(self.version), ' listo');
      el.updateDo.textContent = 'Reiniciar';
    },
    failed: offerDownload,
  };

  function drawUpdate() {
    const self = state.self || {};
    el.update.hidden = !self.state;
    el.update.classList.toggle('is-required', self.required === true);
    if (self.notes) el.update.title = text(self.notes);
    else el.update.removeAttribute('title');
    el.updateDo.hidden = false;
    const draw = Object.hasOwn(UPDATE_VIEW, self.state) ? UPDATE_VIEW[self.state] : UPDATE_VIEW.manual;
    draw(self);
  }

  el.updateDo.addEventListener('click', () => {
    const self = state.self || {};
    if (self.state === 'ready') call('RestartToUpdate').catch(toastFailure);
    else if (self.page) call('OpenWeb', text(self.page)).catch(ignore);
  });

  // ---- Library ---------------------------------------------------------------------------

  // Answers can arrive out of order when refreshes overlap (an event, the purchase watch and a
  // focus at once); an answer older than the one already drawn would bring back a stale list.
  let refreshesIssued = 0;
  let refreshDrawn = 0;

  // Resolves once the refresh has settled, so that the purchase watch can act on its outcome.
  // Nothing is asked while signed out: the backend would answer "login", end a session that no
  // longer exists and send "session", which would put "Tu sesión ha caducado" on a login view
  // that the player reached by signing out (the purchase watch outlives a sign-out).
  function refresh() {
    if (!signedIn()) return Promise.resolve();
    const seq = ++refreshesIssued;
    return call('Library').then(
      (list) => {
        if (seq < refreshDrawn) return;
        refreshDrawn = seq;
        state.games = Array.isArray(list) ? list : [];
        if (!state.games.some((g) => g.id === state.current)) {
          state.current = state.games.length ? state.games[0].id : null;
        }
        drawSide();
        drawGame();
      },
      (failure) => {
        const code = codeOf(failure);
        // "login": the backend ends the session and its "session" event says so.
        if (code !== 'login') toast(messageFor(code));
      },
    );
  }

  const chosen = () => state.games.find((g) => g.id === state.current) || null;

  function drawSide() {
    const tiles = state.games.map((g) => {
      const tile = document.createElement('button');
      tile.type = 'button';
      tile.setAttribute('data-verbatim', ''); // title and label are the game's name
      tile.title = text(g.name);
      tile.setAttribute('aria-label', text(g.name));
      tile.setAttribute('aria-current', g.id === state.current ? 'true' : 'false');
      const icon = document.createElement('img');
      icon.alt = '';
      icon.src = text(g.art) + 'icon.webp';
      tile.append(icon);
      if (g.status === 'update') {
        const dot = document.createElement('span');
        dot.className = 'dot';
        tile.append(dot);
      }
      tile.addEventListener('click', () => {
        state.current = g.id;
        drawSide();
        drawGame();
      });
      return tile;
    });
    el.games.replaceChildren(...tiles);
  }

  function changeFolderButton() {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Cambiar';
    button.addEventListener('click', () => gameItem('choose'));
    return button;
  }

  // The main button and the lines under it for each status of the chosen game (`a` is the
  // button), named by the backend's words. A status this page does not know is drawn as ready to
  // play.
  const STATUS_VIEW = {
    buy(g, a) {
      write(a, 'Comprar · ', value(g.price));
      write(el.status, value(g.name), ' todavía no está en tu cuenta.');
      write(el.detail, 'Se compra una vez en Quorvane y queda en tu cuenta para siempre.');
    },
    unavailable(g, a) {
      const platform = state.session ? state.session.platform : '';
      const system = Object.hasOwn(SYSTEM, platform) ? SYSTEM[platform] : 'tu sistema';
      write(a, 'No disponible');
      a.disabled = true;
      write(el.status, 'Todavía no hay versión de ', value(g.name), ' para ' + system + '.');
    },
    install(g, a) {
      write(a, 'Instalar');
      write(el.status, 'Versión ', value(g.version), ' · ' + size(g.size));
      write(el.detail, 'Se instalará en ', value(g.dir), ' · ', changeFolderButton());
    },
    update(g, a) {
      write(a, 'Actualizar');
      write(el.status, 'Hay una versión nueva: ', value(g.version), ' (tienes la ', value(g.have), ').');
      write(el.detail, 'Solo se descargan los archivos que han cambiado.');
    },
    busy(g, a) {
      write(a, 'Pausar');
      a.classList.add('is-ghost');
      drawProgress(state.progress.get(g.id) || g.progress || null);
    },
    paused(g, a) {
      write(a, 'Reanudar');
      write(el.status, 'Descarga en pausa.');
      write(el.detail, 'Seguirá donde se quedó.');
      // The backend counts what is staged on disk, whichever program paused it.
      const last = state.progress.get(g.id) || g.progress;
      if (last) {
        el.progress.hidden = false;
        el.progress.classList.add('is-paused');
        el.progressBar.style.width = fillWidth(last) + '%';
      }
    },
    closed(g, a) {
      a.disabled = true;
      const draw = Object.hasOwn(CLOSED_VIEW, g.closed) ? CLOSED_VIEW[g.closed] : CLOSED_VIEW.quorvane;
      draw(g, a);
    },
    running(g, a) {
      write(a, 'Jugando…');
      a.disabled = true;
      write(el.status, value(g.name), ' está abierto.');
    },
    play(g, a) {
      write(a, 'Jugar');
      write(el.status, 'Listo para jugar');
      write(el.detail, 'Versión ', value(g.have));
    },
  };

  // Said under a game that waits for its server or the connection.
  const SERVER_RECHECK =
    'El launcher lo comprueba solo cada pocos segundos: «Jugar» se activará en cuanto se pueda entrar.';

  // Why a game cannot be played right now ("closed"), named by the backend's words; anything else is
  // read as no connection with Quorvane.
  const CLOSED_VIEW = {
    launcher(g, a) {
      write(a, 'Actualiza el launcher');
      write(el.status, 'Esta versión del launcher ya no puede abrir ', value(g.name), '.');
      write(el.detail, 'El launcher nuevo se descarga solo: cuando esté listo, pulsa «Reiniciar» arriba.');
    },
    server(g, a) {
      write(a, 'Servidor apagado');
      write(el.status, 'El servidor de ', value(g.name), ' está apagado ahora mismo.');
      write(el.detail, SERVER_RECHECK);
    },
    quorvane(g, a) {
      write(a, 'Sin conexión');
      write(
        el.status,
        'No hay conexión con Quorvane, así que no se sabe si el servidor de ',
        value(g.name),
        ' está encendido.',
      );
      write(el.detail, SERVER_RECHECK);
    },
  };
  function drawGame() {
    const g = chosen();
    if (!g) {
      el.game.hidden = true;
      return;
    }
    el.game.hidden = false;

    for (const img of $$('[data-art]')) {
      const src = text(g.art) + img.dataset.art;
      // Reassigning the same address would reload the picture on every event.
      if (img.getAttribute('src') !== src) img.setAttribute('src', src);
    }
    el.tagline.textContent = text(g.tagline);

    el.action.disabled = false;
    el.action.classList.remove('is-ghost');
    el.progress.hidden = true;
    el.progress.classList.remove('is-paused');
    write(el.detail);

    const draw = Object.hasOwn(STATUS_VIEW, g.status) ? STATUS_VIEW[g.status] : STATUS_VIEW.play;
    draw(g, el.action);

    if (g.wanted === true && ['update', 'closed', 'paused'].includes(g.status)) {
      write(el.detail, value(g.name), ' se abrirá solo en cuanto esté listo.');
    }

    const installed = Boolean(g.have);
    const busy = g.status === 'busy';
    const running = g.status === 'running';
    // A paused download is discarded as an uninstall, to free its space.
    const paused = g.status === 'paused';
    const enabled = {
      folder: installed,
      choose: !installed && !busy,
      move: installed && !busy && !running,
      repair: installed && !busy && !running,
      uninstall: (installed || paused) && !busy && !running,
    };
    for (const item of $$('[data-menu-panel="game"] [data-do]')) item.disabled = !enabled[item.dataset.do];
    drawMenuEntries();

    el.notes.hidden = !g.notes;
    if (g.version) write(el.notesTitle, 'Novedades de la versión ', value(g.version));
    else write(el.notesTitle, 'En desarrollo');
    el.notesText.textContent = text(g.notes);
  }

  // The phases whose bytes are counted, and the words before their percentage.
  const MEASURED_PHASES = {
    downloading: 'Descargando · ',
    verifying: 'Revisando archivos · ',
    moving: 'Moviendo · ',
  };

  const fillWidth = (p) => (p.phase === 'installing' ? 100 : percent(p));

  function drawProgress(p) {
    if (!p) {
      el.status.textContent = 'Comprobando archivos…';
      return;
    }
    const pct = percent(p);
    el.progress.hidden = false;
    el.progressBar.style.width = fillWidth(p) + '%';
    if (Object.hasOwn(MEASURED_PHASES, p.phase)) {
      el.status.textContent = MEASURED_PHASES[p.phase] + pct + ' %';
      const speed = Number(p.speed) || 0;
      const parts = [size(p.done) + ' de ' + size(p.total)];
      if (speed > 0) parts.push(size(speed) + '/s');
      if (p.eta >= 0 && speed > 0) parts.push('quedan ' + duration(p.eta));
      el.detail.textContent = parts.join(' · ');
    } else {
      el.status.textContent = p.phase === 'installing' ? 'Instalando…' : 'Comprobando archivos…';
      el.detail.textContent = '';
    }
  }

  // ---- Actions ---------------------------------------------------------------------------

  el.action.addEventListener('click', () => {
    const g = chosen();
    if (!g) return;
    switch (g.status) {
      case 'buy':
        call('OpenWeb', text(g.store)).catch(ignore);
        startWatch();
        break;
      case 'install':
      case 'update':
      case 'paused':
        call('Install', g.id).catch(toastFailure);
        break;
      case 'busy':
        call('Pause', g.id).catch(ignore);
        break;
      case 'play':
        call('Play', g.id).catch(toastFailure);
        break;
      default:
    }
  });

  function gameItem(what) {
    closeMenus();
    const g = chosen();
    if (!g) return;
    switch (what) {
      case 'folder':
        // Only the system's refusal is told, with the folder to find by hand; a bridge that failed
        // says nothing of the folder.
        call('ShowFolder', g.id).catch((failure) => {
          if (codeOf(failure) === 'folder') toast(messageFor('folder'), ' La carpeta es ', value(g.dir), '.');
        });
        break;
      case 'choose':
        // The folder in the answer is not drawn: the backend's "library" event brings it.
        call('ChooseFolder', g.id).catch(toastFailure);
        break;
      case 'move':
        // The folder is asked for by the backend, as for "choose"; the move's progress and end come
        // as a task's events.
        call('Move', g.id).catch(toastFailure);
        break;
      case 'repair':
        call('Repair', g.id).catch(toastFailure);
        break;
      case 'uninstall':
        confirmDialog(
          ['¿Desinstalar ', value(g.name), '?'],
          [
            'Se borran los archivos del juego de ',
            value(g.dir),
            '. Tu cuenta y tu progreso en el juego no se tocan.',
          ],
          'Desinstalar',
        ).then((yes) => {
          if (!yes) return;
          const staged = g.status === 'paused' && g.progress ? Number(g.progress.done) || 0 : 0;
          call('Uninstall', g.id).then(() => {
            if (staged > 0) toast('Descarga descartada · ' + size(staged) + ' liberados.');
          }, toastFailure);
        });
        break;
      default:
    }
  }

  for (const item of $$('[data-menu-panel="game"] [data-do]')) {
    item.addEventListener('click', () => {
      if (!item.disabled) gameItem(item.dataset.do);
    });
  }

  // ---- Purchase watch and window focus ---------------------------------------------------

  const forSale = () => state.games.some((g) => g.status === 'buy');

  function startWatch() {
    if (state.watching) return;
    state.watching = setInterval(() => {
      refresh().then(() => {
        if (state.watching && !forSale()) {
          clearInterval(state.watching);
          state.watching = null;
        }
      });
    }, WATCH_MS);
  }

  window.addEventListener('focus', () => {
    if (forSale()) refresh();
    else if (signedIn()) call('CheckServers').catch(ignore);
  });

  // ---- Document-wide clicks and keys -----------------------------------------------------

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const web = target && target.closest('[data-web]');
    if (web) {
      event.preventDefault();
      closeMenus();
      const server = state.session ? text(state.session.server) : '';
      call('OpenWeb', server + web.getAttribute('data-web')).catch(ignore);
      return;
    }
    const site = target && target.closest('[data-site]');
    if (site) {
      event.preventDefault();
      const g = chosen();
      if (g) call('OpenWeb', text(g.site) + site.getAttribute('data-site')).catch(ignore);
    }
    if (!target || !target.closest('.menu')) closeMenus();
  });

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    closeMenus();
    if (!el.dialog.hidden && dialogAnswer) dialogAnswer(false);
    closeDownloads();
  });

  // ---- Events from the backend -----------------------------------------------------------

  const handlers = {
    session() {
      if (state.session) state.session.account = null;
      showLogin(messageFor('login'));
    },
    library() {
      refresh();
    },
    progress(p) {
      if (!p || typeof p !== 'object') return;
      state.progress.set(p.game, p);
      const g = chosen();
      if (g && g.id === p.game && g.status === 'busy') drawProgress(p);
    },
    failed(f) {
      const failure = f || {};
      const message = messageFor(text(failure.code));
      const g = state.games.find((x) => x.id === failure.game);
      if (g) toast(value(g.name), ': ' + message);
      else toast(message);
    },
    launcher() {
      loadSelf();
    },
  };

  let listening = false;

  function listen() {
    const events = window.quorvaneEvents;
    if (listening || !events || typeof events.on !== 'function') return;
    listening = true;
    for (const [name, handler] of Object.entries(handlers)) {
      events.on(name, (payload) => {
        // A fault in one redraw must not break the shell's event delivery.
        try {
          handler(payload);
        } catch (fault) {
          console.error('evento ' + name + ':', fault);
        }
      });
    }
  }

  // ---- Start -----------------------------------------------------------------------------

  async function start() {
    let session = null;
    let failure = null;
    try {
      session = await call('Start');
    } catch (err) {
      failure = err; // Start never fails in the backend; a broken bridge still leaves the boot view
    }
    state.session =
      session && typeof session === 'object'
        ? session
        : { account: null, email: '', offline: false, platform: '', version: '', server: '' };
    document.documentElement.classList.toggle('mac', state.session.platform === 'macos');
    if (state.session.account) enterMain();
    else showLogin(failure ? messageFor(codeOf(failure)) : '');
  }

  function waitForBridge() {
    listen();
    if (listening && window.quorvane) start();
    else setTimeout(waitForBridge, BRIDGE_POLL_MS);
  }

  listen();
  waitForBridge();
})();
