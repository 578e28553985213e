/* The Windows sample game of quorvane-devservice: the Windows counterpart of the shell-script
 * sample games. It writes its game id, version, process id, working folder and every argument it
 * received to ejecucion.txt in its working folder (or to the file that QUORVANE_SAMPLE_RECORD
 * names), then runs until a file "detener" appears beside that record, or for
 * QUORVANE_SAMPLE_MAX_SECONDS seconds (600).
 *
 * Plain C on the wide-character calls, so that arguments and folders with "ñ" or "日本" arrive
 * whole: the record is UTF-8 whatever the system's code page. The game id is the program's own
 * name; the version is read from version.txt beside it, so one program serves every release. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <shellapi.h>

static char* utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* out = malloc(size > 0 ? (size_t)size : 1);
  if (out == NULL) exit(3);
  if (size <= 0 || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) <= 0) out[0] = '\0';
  return out;
}

/* The program's folder and its name without ".exe". */
static void ownPlace(wchar_t* folder, size_t folderSize, wchar_t* id, size_t idSize) {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(NULL, path, 32768);
  if (n == 0 || n >= 32768) exit(3);
  wchar_t* slash = wcsrchr(path, L'\\');
  wchar_t* name = slash != NULL ? slash + 1 : path;
  wchar_t* dot = wcsrchr(name, L'.');
  if (dot != NULL) *dot = L'\0';
  swprintf(id, idSize, L"%ls", name);
  if (slash != NULL) *slash = L'\0';
  swprintf(folder, folderSize, L"%ls", slash != NULL ? path : L".");
}

/* The first line of version.txt beside the program, or "?" without one. */
static void readVersion(const wchar_t* folder, char* out, size_t size) {
  wchar_t path[32768];
  swprintf(path, 32768, L"%ls\\version.txt", folder);
  snprintf(out, size, "?");
  FILE* f = _wfopen(path, L"rb");
  if (f == NULL) return;
  if (fgets(out, (int)size, f) == NULL) snprintf(out, size, "?");
  out[strcspn(out, "\r\n")] = '\0';
  fclose(f);
}

static void recordPath(wchar_t* out, size_t size) {
  const wchar_t* given = _wgetenv(L"QUORVANE_SAMPLE_RECORD");
  if (given != NULL && given[0] != L'\0') {
    swprintf(out, size, L"%ls", given);
    return;
  }
  wchar_t cwd[32768];
  if (GetCurrentDirectoryW(32768, cwd) == 0) exit(3);
  swprintf(out, size, L"%ls\\ejecucion.txt", cwd);
}

/* Written whole under a temporary name and moved into place: a reader never sees half a record. */
static void writeRecord(const wchar_t* record, const char* id, const char* version, int argc, wchar_t** argv) {
  wchar_t temporary[32768];
  swprintf(temporary, 32768, L"%ls.tmp", record);
  FILE* f = _wfopen(temporary, L"wb");
  if (f == NULL) exit(4);
  wchar_t cwd[32768];
  if (GetCurrentDirectoryW(32768, cwd) == 0) exit(3);
  char* cwdText = utf8(cwd);
  fprintf(f, "game=%s\nversion=%s\npid=%lu\ncwd=%s\n", id, version, (unsigned long)GetCurrentProcessId(), cwdText);
  free(cwdText);
  for (int i = 1; i < argc; ++i) {
    char* arg = utf8(argv[i]);
    fprintf(f, "arg=%s\n", arg);
    free(arg);
  }
  if (fclose(f) != 0 || !MoveFileExW(temporary, record, MOVEFILE_REPLACE_EXISTING)) exit(4);
}

/* Runs until "detener" appears beside the record or the time is up. */
static void waitForStop(const wchar_t* record) {
  wchar_t stop[32768];
  swprintf(stop, 32768, L"%ls", record);
  wchar_t* slash = wcsrchr(stop, L'\\');
  wchar_t* forward = wcsrchr(stop, L'/');
  if (forward != NULL && (slash == NULL || forward > slash)) slash = forward;
  swprintf(slash != NULL ? slash + 1 : stop, 32768 - (size_t)(slash != NULL ? slash + 1 - stop : 0), L"detener");
  const wchar_t* limit = _wgetenv(L"QUORVANE_SAMPLE_MAX_SECONDS");
  long left = (limit != NULL && limit[0] != L'\0' ? wcstol(limit, NULL, 10) : 600) * 5;
  while (GetFileAttributesW(stop) == INVALID_FILE_ATTRIBUTES && left-- > 0) Sleep(200);
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL) return 3;
  wchar_t folder[32768], idWide[1024], record[32768];
  ownPlace(folder, 32768, idWide, 1024);
  char version[256];
  readVersion(folder, version, sizeof version);
  char* id = utf8(idWide);
  recordPath(record, 32768);
  writeRecord(record, id, version, argc, argv);
  free(id);
  waitForStop(record);
  LocalFree(argv);
  return 0;
}
