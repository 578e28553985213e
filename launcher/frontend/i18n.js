// English layer of the launcher's page.
//
// The page is written and drawn in Spanish only. When the web view's language is not Spanish,
// this script turns what the document shows into English after it has been written: the markup
// at load, then every text and labelling attribute that app.js writes later, through a
// MutationObserver. app.js never knows which language shows.
//
// Values that come from the service or from the disk (game names, taglines, notes, account
// names, folder paths, versions, the launcher's release notes) are shielded: an element marked
// `data-verbatim` keeps its text and everything inside it as it is, and an element marked
// `data-verbatim-attr="title"` (a space-separated list) keeps those labelling attributes of its
// own as they are. app.js wraps every inserted value of a composed text in a
// `<span data-verbatim>`, so a game called "Reino de Piedra" never reads "Reino of Piedra".
'use strict';

(() => {
  const tag = String(navigator.language || '').toLowerCase();
  const english = !tag.startsWith('es');
  document.documentElement.lang = english ? 'en' : 'es';
  window.LauncherEN = english;
  if (!english) return;

  // Spanish pieces exactly as the page writes them (the single "…" character included), and
  // their English. Composed texts are cut into the fixed pieces around their values. No English
  // piece contains a Spanish piece, so translating twice is the same as translating once.
  const PHRASES = {
    'Inicia sesión': 'Sign in',
    'Usa tu cuenta de Quorvane: la misma de Quorvane y de los foros. Hace falta para descargar y jugar.':
      'Use your Quorvane account: the same one as Quorvane and the forums. You need it to download and play.',
    'Correo electrónico': 'Email',
    'Contraseña': 'Password',
    'Iniciar sesión': 'Sign in',
    '¿No tienes cuenta?': 'No account yet?',
    'Crea una gratis': 'Create one for free',
    'Sin conexión con Quorvane: puedes jugar a lo instalado.': 'No connection with Quorvane: you can play what is installed.',
    'Mi cuenta en Quorvane': 'My account on Quorvane',
    'Cerrar sesión': 'Sign out',
    'Foro': 'Forum',
    'Mostrar en la carpeta': 'Show in folder',
    'Cambiar carpeta de instalación': 'Change install folder',
    'Mover': 'Move',
    'Reparar': 'Repair',
    'Desinstalar': 'Uninstall',
    'En el menú de aplicaciones': 'In the applications menu',
    'En el menú Inicio': 'In the Start menu',
    'Juegos en el menú de aplicaciones': 'Games in the applications menu',
    'Juegos en el menú Inicio': 'Games in the Start menu',
    'Cancelar': 'Cancel',
    'Juegos': 'Games',
    'Webs del juego': 'Game websites',
    'Opciones del juego': 'Game options',
    'Descargas': 'Downloads',
    'Límite de velocidad': 'Speed limit',
    'Sin límite': 'No limit',
    'Para todas las descargas a la vez. Déjalo vacío para no poner límite.':
      'For all downloads together. Leave it empty for no limit.',
    'Mientras juegas': 'While you play',
    'Seguir descargando igual': 'Keep downloading as usual',
    'Bajar el límite a': 'Lower the limit to',
    'Límite mientras juegas': 'Limit while you play',
    'Pausar las descargas': 'Pause downloads',
    'Al cerrar el último juego, las descargas vuelven a ir como antes.':
      'When the last game closes, downloads go back to how they were.',
    'Guardar': 'Save',

    'El correo o la contraseña no son correctos.': 'The email or the password is not right.',
    'Demasiados intentos seguidos. Espera unos minutos y vuelve a probar.':
      'Too many attempts in a row. Wait a few minutes and try again.',
    'Esta cuenta está suspendida.': 'This account is suspended.',
    'No hay conexión con Quorvane. Revisa tu conexión a internet.':
      'There is no connection with Quorvane. Check your internet connection.',
    'Algo ha fallado en el servidor. Prueba otra vez en un momento.':
      'Something went wrong on the server. Try again in a moment.',
    'Tu sesión ha caducado. Vuelve a iniciar sesión.': 'Your session has expired. Sign in again.',
    'Este juego todavía no está disponible para tu sistema.': 'This game is not available for your system yet.',
    'Un archivo llegó dañado varias veces. Prueba de nuevo dentro de un rato.':
      'A file arrived damaged several times. Try again in a while.',
    'No se puede escribir en la carpeta del juego. Elige otra carpeta.':
      'The game folder cannot be written to. Choose another folder.',
    'Cierra el juego antes de hacer esto.': 'Close the game before doing this.',
    'Espera a que termine lo que está haciendo el launcher.': 'Wait until the launcher finishes what it is doing.',
    'No se pudo abrir el juego. Prueba con «Reparar».': 'The game could not be opened. Try «Repair».',
    'El juego no está instalado.': 'The game is not installed.',
    'Para cambiar la carpeta, desinstala antes el juego.': 'To change the folder, uninstall the game first.',
    'La versión publicada tiene un archivo no válido. Avisa al equipo.':
      'The published version has an invalid file. Tell the team.',
    'Esta versión no lleva la firma de Quorvane y no se instala. Avisa al equipo.':
      'This version is not signed by Quorvane and will not install. Tell the team.',
    'Este juego todavía no está en tu cuenta de Quorvane.': 'This game is not in your Quorvane account yet.',
    'El servidor del juego está apagado ahora mismo. Podrás entrar en cuanto vuelva.':
      'The game server is down right now. You can get in as soon as it is back.',
    'Este launcher es demasiado antiguo para jugar. Pulsa «Reiniciar» arriba cuando el nuevo esté listo.':
      'This launcher is too old to play. Press «Restart» above when the new one is ready.',
    'El launcher nuevo todavía se está descargando.': 'The new launcher is still downloading.',
    'No hay espacio suficiente en el disco: faltan ': 'Not enough disk space: missing ',
    'No se pudo abrir la carpeta en el explorador de archivos.': 'The folder could not be opened in the file manager.',
    'Elige una carpeta vacía que no esté dentro de la del juego.':
      "Choose an empty folder that is not inside the game's folder.",
    ' La carpeta es ': ' The folder is ',
    'Ese límite no vale: escribe una velocidad entre 0,01 y 10 000 MB/s.':
      'That limit will not do: write a speed between 0.01 and 10,000 MB/s.',

    'menos de un minuto': 'less than a minute',
    'Escribe tu correo y tu contraseña.': 'Write your email and your password.',
    'Descargando el launcher ': 'Downloading the launcher ',
    'Reiniciar': 'Restart',
    'Hay un launcher nuevo: ': 'A new launcher is out: ',
    'Descargar': 'Download',
    'Se instalará en ': 'It will be installed in ',
    'Cambiar': 'Change',
    'Comprar · ': 'Buy · ',
    ' todavía no está en tu cuenta.': ' is not in your account yet.',
    'Se compra una vez en Quorvane y queda en tu cuenta para siempre.':
      'You buy it once on Quorvane and it stays in your account forever.',
    'Todavía no hay versión de ': 'There is no version yet of ',
    ' para ': ' for ',
    'tu sistema': 'your system',
    'Instalar': 'Install',
    'Versión ': 'Version ',
    'Actualizar': 'Update',
    'Hay una versión nueva: ': 'A new version is out: ',
    ' (tienes la ': ' (you have ',
    'Solo se descargan los archivos que han cambiado.': 'Only the files that changed are downloaded.',
    'Pausar': 'Pause',
    'Reanudar': 'Resume',
    'Descarga en pausa.': 'Download paused.',
    'Descarga descartada · ': 'Download discarded · ',
    ' liberados.': ' freed.',
    'Seguirá donde se quedó.': 'It will carry on where it left off.',
    'Actualiza el launcher': 'Update the launcher',
    'Esta versión del launcher ya no puede abrir ': 'This version of the launcher can no longer open ',
    'El launcher nuevo se descarga solo: cuando esté listo, pulsa «Reiniciar» arriba.':
      'The new launcher downloads by itself: when it is ready, press «Restart» above.',
    'Servidor apagado': 'Server down',
    'Sin conexión': 'Offline',
    'El servidor de ': 'The server of ',
    ' está apagado ahora mismo.': ' is down right now.',
    'No hay conexión con Quorvane, así que no se sabe si el servidor de ':
      'There is no connection with Quorvane, so it is unknown whether the server of ',
    ' está encendido.': ' is up.',
    'El launcher lo comprueba solo cada pocos segundos: «Jugar» se activará en cuanto se pueda entrar.':
      'The launcher checks by itself every few seconds: «Play» will turn on as soon as you can get in.',
    ' está abierto.': ' is open.',
    'Jugar': 'Play',
    'Listo para jugar': 'Ready to play',
    ' se abrirá solo en cuanto esté listo.': ' will open by itself as soon as it is ready.',
    'Novedades de la versión ': "What's new in version ",
    'Comprobando archivos…': 'Checking files…',
    'Revisando los archivos instalados…': 'Checking the installed files…',
    'Descargando · ': 'Downloading · ',
    'Descargando': 'Downloading',
    'Revisando archivos · ': 'Checking files · ',
    'Moviendo · ': 'Moving · ',
    ' de ': ' of ',
    'quedan ': 'left: ',
    '¿Desinstalar ': 'Uninstall ',
    'Se borran los archivos del juego de ': 'This deletes the game files from ',

    // Our own wording for the pieces whose English is ours to choose.
    'Entrando…': 'Signing in…',
    ' listo': ' ready',
    'No disponible': 'Not available',
    'Jugando…': 'Playing…',
    'En desarrollo': 'In development',
    'Instalando…': 'Installing…',
    ' minuto': ' minute',
    ' minutos': ' minutes',
    '. Tu cuenta y tu progreso en el juego no se tocan.': '. Your account and your progress in the game are not touched.',
  };

  // One matcher for the whole table, built once. Alternatives are tried in order at each
  // position, so listing the longest pieces first makes the longest piece that begins there win;
  // a global replace resumes right after each replaced piece and never rescans English.
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const pieces = Object.keys(PHRASES).sort((a, b) => b.length - a.length);
  const matcher = new RegExp(pieces.map(escape).join('|'), 'g');
  const translate = (text) => text.replace(matcher, (piece) => PHRASES[piece]);

  const LABELS = ['title', 'aria-label', 'placeholder'];

  const keptAttrs = (el) => (el.getAttribute('data-verbatim-attr') || '').split(/\s+/);

  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const text = node.nodeValue;
      const done = translate(text);
      if (done !== text) node.nodeValue = done;
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    if (node.localName === 'script' || node.localName === 'style') return;
    if (node.hasAttribute('data-verbatim')) return;
    const kept = keptAttrs(node);
    for (const name of LABELS) {
      if (!node.hasAttribute(name) || kept.includes(name)) continue;
      const value = node.getAttribute(name);
      const done = translate(value);
      if (done !== value) node.setAttribute(name, done);
    }
    for (let child = node.firstChild; child; child = child.nextSibling) walk(child);
  };

  // Records point at nodes that may sit inside a shielded value or a script; the walk itself
  // only looks downwards, so the way up is checked here.
  const shielded = (node) => {
    const parent = node.parentElement;
    return parent !== null && parent.closest('[data-verbatim], script, style') !== null;
  };

  const start = () => {
    // Only the elements present now: the service's account pages open in English.
    for (const el of document.querySelectorAll('[data-web]')) {
      const path = el.getAttribute('data-web');
      if (path.startsWith('/es/')) el.setAttribute('data-web', '/en/' + path.slice(4));
    }
    walk(document.body);
    // Records arrive after the script step that made the change and before the next paint, so
    // a Spanish text never shows on the English page. Our own writes come back as records too;
    // walking them changes nothing, so they end there.
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === 'childList') {
          for (const node of record.addedNodes) {
            if (!shielded(node)) walk(node);
          }
        } else if (!shielded(record.target)) {
          walk(record.target);
        }
      }
    }).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: LABELS,
    });
  };

  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });
})();
