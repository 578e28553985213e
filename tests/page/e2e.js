// The page through the real backend: a stand-in service (quorvane-devservice) on a fresh data
// folder and a web shell (quorvane-launcher-web) pointed at it, each on a free loopback port, with
// private APPDATA and LOCALAPPDATA under one temporary folder. Binaries come from QUORVANE_BIN
// (default: build/bin of the repository).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const BIN = process.env.QUORVANE_BIN || path.resolve(__dirname, '..', '..', 'build', 'bin');
const DEVSERVICE = path.join(BIN, 'quorvane-devservice');
// QUORVANE_WEB_SHELL: another program in its place (run.sh --windows: the Windows build under wine).
const WEB_SHELL = process.env.QUORVANE_WEB_SHELL || path.join(BIN, 'quorvane-launcher-web');
// Windows mode (run.sh --windows): the shell is the Windows build under wine, which names our
// folders as Windows does, with the Linux root as drive Z: (wine-shell.sh hands them over so).
const isWindows = Boolean(process.env.QUORVANE_WINDOWS_EXE);
const START_MS = 15000;
const STOP_MS = 10000;

// Why the end-to-end tests cannot run here, or null when they can.
function missingBinaries() {
  const missing = [DEVSERVICE, WEB_SHELL].filter((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return false;
    } catch {
      return true;
    }
  });
  return missing.length ? `not built: ${missing.join(', ')} (set QUORVANE_BIN to their folder)` : null;
}

// Starts `file` and resolves with the child and the first line of its standard output. Standard
// error is kept for the failure message; a child that ends or stays silent fails loudly.
function startProcess(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const fail = (why) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(file)} ${why}; its standard error:\n${stderr}`));
    };
    const timer = setTimeout(() => fail(`printed no first line within ${START_MS} ms`), START_MS);
    const onData = (chunk) => {
      out += chunk;
      const end = out.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      // Later output is kept line by line (and must not fill the pipe and block the child): a
      // launcher that restarts into its update prints the new one's address here too.
      const lines = [out.slice(0, end).trim()];
      let rest = out.slice(end + 1);
      child.stdout.on('data', (more) => {
        rest += more;
        for (let at = rest.indexOf('\n'); at >= 0; at = rest.indexOf('\n')) {
          lines.push(rest.slice(0, at).trim());
          rest = rest.slice(at + 1);
        }
      });
      resolve({ child, line: lines[0], lines, stderr: () => stderr });
    };
    const onExit = (code, signal) => fail(`ended early (status ${code}, signal ${signal})`);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.once('exit', onExit);
    child.once('error', (err) => fail(`could not start: ${err.message}`));
  });
}

// Ends a child with SIGTERM, then SIGKILL after STOP_MS; resolves with its exit status.
function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill('SIGTERM');
  });
}

// A devservice and a web shell on a fresh temporary folder. `shellEnv` adds to the shell's
// environment (QUORVANE_DEV_LIMIT_MB, say). `program` runs another web shell (a trial release)
// from a copy in the folder, where it may replace itself. `stop()` ends every process and removes
// the folder.
async function startStack({ shellEnv = {}, program = WEB_SHELL } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-e2e-'));
  const stack = { root, shells: [], program };
  if (program !== WEB_SHELL) {
    stack.program = path.join(root, 'app', path.basename(program));
    fs.mkdirSync(path.dirname(stack.program));
    fs.copyFileSync(program, stack.program);
    fs.chmodSync(stack.program, 0o755);
  }
  try {
    const svc = await startProcess(DEVSERVICE, ['--listen', '127.0.0.1:0', '--data', path.join(root, 'service')], {
      ...process.env,
      QUORVANE_SAMPLE_MAX_SECONDS: '60',
    });
    stack.service = svc.child;
    stack.base = svc.line;
    if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(stack.base)) throw new Error(`devservice printed ${stack.base}`);
    stack.shellEnv = {
      ...process.env,
      QUORVANE_SERVER: stack.base,
      APPDATA: path.join(root, 'appdata'),
      LOCALAPPDATA: path.join(root, 'localappdata'),
      // Installed games get menu entries: here, never in the real applications menu.
      XDG_DATA_HOME: path.join(root, 'data'),
      // Each stack its own runtime folder, so that the single-instance lock never meets another run.
      XDG_RUNTIME_DIR: path.join(root, 'run'),
      ...shellEnv,
    };
    for (const dir of ['appdata', 'localappdata', 'data', 'run']) fs.mkdirSync(path.join(root, dir), { mode: 0o700 });
    await startShell(stack);
  } catch (err) {
    await stopStack(stack);
    throw err;
  }
  stack.knob = (route, body) => knob(stack.base, route, body);
  stack.restartShell = async () => {
    await stopProcess(stack.shell);
    return startShell(stack);
  };
  stack.stop = () => stopStack(stack);
  return stack;
}

async function startShell(stack) {
  const shell = await startProcess(stack.program, ['--memory-credentials'], stack.shellEnv);
  stack.shell = shell.child;
  stack.lines = shell.lines;
  stack.shells.push(shell.child);
  stack.url = shell.line;
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(stack.url)) {
    throw new Error(`web shell printed ${stack.url}`);
  }
  return stack.url;
}

async function stopStack(stack) {
  await Promise.all([...stack.shells, stack.service].filter(Boolean).map(stopProcess));
  await stopStrays(stack.root);
  fs.rmSync(stack.root, { recursive: true, force: true });
}

// Processes running a program under `root` that are nobody's child here, such as a launcher that
// a self-update started again or a game left running: SIGTERM, then SIGKILL after STOP_MS. Wine's
// processes all run wine's own loader; their command line names the Windows program.
async function stopStrays(root) {
  const runsFromRoot = (pid) =>
    isWindows
      ? fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(shellPath(root) + '\\')
      : fs.readlinkSync(`/proc/${pid}/exe`).startsWith(root + path.sep);
  const strays = () =>
    fs.readdirSync('/proc').filter((pid) => {
      if (!/^\d+$/.test(pid)) return false;
      try {
        return runsFromRoot(pid);
      } catch {
        return false;
      }
    });
  const signal = (name) => strays().forEach((pid) => {
    try {
      process.kill(Number(pid), name);
    } catch {
      // already gone
    }
  });
  signal('SIGTERM');
  const deadline = Date.now() + STOP_MS;
  while (strays().length && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  signal('SIGKILL');
}

// A folder of ours as the shell names it, and back.
const shellPath = (file) => (isWindows ? 'Z:' + file.replaceAll('/', '\\') : file);
const localPath = (name) => (isWindows && name.startsWith('Z:\\') ? name.slice(2).replaceAll('\\', '/') : name);

// POSTs JSON to one of the devservice's /dev/ knobs and fails on anything but 200.
async function knob(base, route, body = {}) {
  const res = await fetch(base + route, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(5000),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${route} answered ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// The trial web shell of a release version (built beside the other programs), or null when it
// was not built.
function trialShell(version) {
  const file = path.resolve(BIN, '..', 'trial', version, 'quorvane-launcher-web');
  return fs.existsSync(file) ? file : null;
}

module.exports = { BIN, isWindows, localPath, missingBinaries, shellPath, startStack, stopProcess, trialShell };
