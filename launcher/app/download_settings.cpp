// The download settings: their check, and the bound methods that read and set them.
#include "app/download_settings.h"

#include <optional>

#include "app/app.h"
#include "base/log.h"

namespace quorvane {

namespace {

bool rateAllowed(int64_t rate) {
  return rate == 0 || (rate >= kSlowestLimit && rate <= kFastestLimit);
}

}  // namespace

DownloadSettings downloadSettingsOf(const Settings& settings) {
  return {settings.DownloadLimit, std::string(textOf(playingChoice(settings))), settings.PlayingLimit};
}

Status putDownloadSettings(Settings& settings, const DownloadSettings& wanted) {
  const std::optional<WhilePlaying> choice =
      wanted.WhilePlaying.empty() ? WhilePlaying::continue_ : whilePlayingOf(wanted.WhilePlaying);
  if (!choice || !rateAllowed(wanted.Limit) || !rateAllowed(wanted.PlayingLimit)) {
    return fail(Error::coded(PageCode::bad_setting));
  }
  if (*choice == WhilePlaying::limit && wanted.PlayingLimit == 0) return fail(Error::coded(PageCode::bad_setting));
  settings.DownloadLimit = wanted.Limit;
  settings.WhilePlaying = *choice == WhilePlaying::continue_ ? std::string() : std::string(textOf(*choice));
  // Kept with the other choices too, so that choosing "limit" again finds the rate it had.
  settings.PlayingLimit = wanted.PlayingLimit;
  return {};
}

DownloadSettings App::GetDownloadSettings() {
  std::lock_guard lock(mu_);
  takeNewerSettings();
  return downloadSettingsOf(settings_);
}

Result<DownloadSettings> App::SetDownloadSettings(const DownloadSettings& wanted) {
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    if (auto put = putDownloadSettings(settings_, wanted); !put) return fail(put.error());
    copy = settingsChanged();
  }
  // Told, unlike the other settings: the command line ends right after, and its change would be lost.
  if (auto written = settingsFile_.save(copy.settings, copy.change); !written) {
    logf("guardar ajustes: %s", written.error().message().c_str());
    return fail(Error(ErrorKind::disk, "guardar ajustes: " + written.error().message()));
  }
  applyDownloadSettings();
  return downloadSettingsOf(copy.settings);
}

}  // namespace quorvane
