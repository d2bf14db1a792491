/*
 * Wires the tray icon, its menu and two timers to the service. One timer polls the state and
 * refreshes the menu; the other starts watchdog checks. Clicks that may take long post a job to
 * the worker, and the job queues its result back through to_ui(), so widgets, timers and flags are
 * touched on the user-interface thread alone. Start and stop halt the poll timer before posting,
 * and their queued results start it again.
 */
#include "tray_agent.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <string>

#include "icons.h"
#include "service_ops.h"

namespace orvadock {
namespace {

constexpr std::chrono::milliseconds kPollPeriod{500};
const QString kTitle = QStringLiteral("Orvadock");

// Returns at once, as the box is shown without waiting for an answer; it deletes itself when
// closed. It creates a widget, so jobs must reach it through to_ui().
void show_box(QMessageBox::Icon kind, const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  auto* box = new QMessageBox(kind, kTitle, shown, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

}  // namespace

TrayAgent::TrayAgent(const AgentOptions& options, QDBusConnection bus)
    : options_(options),
      service_(std::move(bus)),
      info_(local_url(options.json_port)),
      log_(options.home / kWatchdogLogName, [] { return std::chrono::system_clock::now(); }) {
  set_tray_icon(kIconStopped);
  tray_.setToolTip(QStringLiteral("Сервер КЕЛ"));

  open_web_ = menu_.addAction(menu_picture(0), QStringLiteral("Открыть веб-интерфейс"), [this] { open_web(); });
  menu_.addSeparator();
  start_ = menu_.addAction(menu_picture(1), QStringLiteral("Запустить сервер КЕЛ"), [this] { start_clicked(); });
  stop_ = menu_.addAction(menu_picture(2), QStringLiteral("Остановить сервер КЕЛ"), [this] { stop_clicked(); });
  info_item_ = menu_.addAction(menu_picture(3), QStringLiteral("Получить информацию о сервере КЕЛ"),
                               [this] { info_clicked(); });
  // Qt reverses a checkable item's mark itself when it is clicked.
  watchdog_ = menu_.addAction(QStringLiteral("Watchdog"));
  watchdog_->setCheckable(true);
  menu_.addSeparator();
  menu_.addAction(QStringLiteral("Закрыть"), [] { QApplication::quit(); });
  // These stay disabled until a poll applies the model's answer, so nothing can be clicked on a
  // state not yet read.
  for (QAction* item : {open_web_, start_, stop_, info_item_, watchdog_}) item->setEnabled(false);

  // The switches are read once, here. The watchdog job reads the settings file anew for each check
  // but takes forcestop from this copy, so a changed forcestop needs a restart of the agent.
  switches_ = read_start_switches(orvalis::IniFile(options_.home / kSettingsFileName));
  watchdog_->setChecked(switches_.autostart);

  // The tray icon does not own the menu. menu_ is declared before tray_ and therefore outlives it.
  tray_.setContextMenu(&menu_);
  tray_.show();

  QObject::connect(&poll_timer_, &QTimer::timeout, &context_, [this] { poll(); });
  poll_timer_.start(kPollPeriod);
  QObject::connect(&watchdog_timer_, &QTimer::timeout, &context_, [this] { watchdog_tick(); });
  watchdog_timer_.start(kWatchdogPeriod);

  if (options_.show_menu) QTimer::singleShot(0, &context_, [this] { show_menu_now(); });
}

void TrayAgent::set_tray_icon(int n) { tray_.setIcon(n == kIconRunning ? running_icon() : stopped_icon()); }

void TrayAgent::poll() {
  // Stopping and restarting the timer makes the period count from the end of a read, so a slow
  // answer from the service manager is still followed by a full pause.
  poll_timer_.stop();
  std::optional<int> read;
  try {
    read = service_.state();
  } catch (const ServiceError&) {
    // Not installed, or the service manager cannot be reached: the menu
    // keeps what the last successful read showed.
  }
  const TrayModel::Update update = model_.poll(read);
  open_web_->setEnabled(update.items.open_web);
  start_->setEnabled(update.items.start);
  stop_->setEnabled(update.items.stop);
  info_item_->setEnabled(update.items.info);
  watchdog_->setEnabled(update.items.watchdog);
  // 0 means the picture stays as it is, which spares a repaint at each poll.
  if (update.new_icon != 0) set_tray_icon(update.new_icon);
  poll_timer_.start(kPollPeriod);
}

void TrayAgent::open_web() { QDesktopServices::openUrl(QUrl(QString::fromStdString(local_url(options_.web_port)))); }

void TrayAgent::start_clicked() {
  // No poll runs while the start is queued or under way; the job's result resumes polling whether
  // the start failed or not.
  poll_timer_.stop();
  runner_.post([this](Waiter& waiter) {
    std::string failure;
    try {
      start_service(service_, waiter);
    } catch (const ServiceError& e) {
      // Only ServiceError is turned into a box. WaitCancelled passes on to the runner, which
      // swallows it; the agent is ending then and needs no timer.
      failure = e.what();
    }
    to_ui([this, failure] {
      poll_timer_.start(kPollPeriod);
      if (!failure.empty()) show_box(QMessageBox::Critical, failure);
    });
  });
}

void TrayAgent::stop_clicked() {
  poll_timer_.stop();
  runner_.post([this](Waiter& waiter) {
    // stop_service() cannot throw, so the line that resumes polling is always reached.
    stop_service(service_, waiter);
    to_ui([this] { poll_timer_.start(kPollPeriod); });
  });
}

void TrayAgent::info_clicked() {
  // The request may block until its time-out, so it runs on the worker and only the finished text
  // crosses over. Polling goes on meanwhile.
  runner_.post([this](Waiter&) {
    const std::string text = info_box_text(info_.request());
    to_ui([text] { show_box(QMessageBox::Information, text); });
  });
}

void TrayAgent::watchdog_tick() {
  // Both flags are read here and copied into the job because the worker must not touch the menu's
  // actions.
  const bool checked = watchdog_->isChecked(), enabled = watchdog_->isEnabled();
  // A check still running (a restart and its waits) is not joined by another.
  if (check_running_ || !checked || !enabled) return;
  // Set and cleared on the user-interface thread only, so it needs no lock. It also covers the
  // time the check spends queued behind other jobs.
  check_running_ = true;
  runner_.post([this, checked, enabled](Waiter& waiter) {
    Watchdog watchdog(service_, info_, waiter, orvalis::IniFile(options_.home / kSettingsFileName), log_,
                      [] { return std::chrono::system_clock::now(); }, switches_.forcestop);
    const Watchdog::Outcome outcome = watchdog.check(checked, enabled);
    to_ui([this, outcome] {
      check_running_ = false;
      // The next check comes a whole period after a restart has ended.
      if (outcome == Watchdog::Outcome::kRestarted) watchdog_timer_.start(kWatchdogPeriod);
    });
  });
}

void TrayAgent::show_menu_now() {
  // Polls first so that the menu opens with its items already matching the service's state.
  poll();
  QObject::connect(&menu_, &QMenu::aboutToShow, &context_, [] {
    // Told once the menu has been painted, for whoever waits to look at it.
    QTimer::singleShot(200, [] {
      std::fputs("menu shown\n", stdout);
      std::fflush(stdout);
    });
  });
  // popup() takes the top left corner, so half the menu's size is subtracted. On a 1920 by 1080
  // screen at the origin the centre is (959, 539), and a 300 by 200 menu opens at (809, 439).
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  menu_.popup(screen.center() - QPoint(menu_.sizeHint().width() / 2, menu_.sizeHint().height() / 2));
}

}  // namespace orvadock
