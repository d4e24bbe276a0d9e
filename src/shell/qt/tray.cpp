#include "shell/qt/tray.h"

#include <QColor>
#include <QPainter>
#include <QPixmap>

#include <optional>

namespace zemlor::shell {
namespace {

const char* const kOpen = "Открыть";
const char* const kMuteMicrophone = "Выключить микрофон";
const char* const kUnmuteMicrophone = "Включить микрофон";
const char* const kQuit = "Выйти";

struct Look {
  const char* toolTip;
  std::optional<QColor> dot;  // none: the plain application icon
};

// By VoiceLook. On air the dot has the green of the page's online dot;
// muted, a red that stands apart from it even at 16 pixels.
const Look kLooks[] = {
    {"Zemlor — вне эфира", std::nullopt},
    {"Zemlor — в эфире", QColor(0x90, 0xc7, 0xa2)},
    {"Zemlor — в эфире, микрофон выключен", QColor(0xe5, 0x53, 0x4b)},
};

// The sizes trays ask for, from a 16-pixel panel to a HiDPI one.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};

const Look& lookOf(VoiceLook look) { return kLooks[static_cast<int>(look)]; }

// The application icon with a dot in its lower right corner, ringed in the
// window's background colour so that it stands apart from the picture.
QIcon withDot(const QIcon& appIcon, const QColor& colour) {
  QIcon icon;
  for (int size : kSizes) {
    QPixmap pixmap = appIcon.pixmap(size, size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal diameter = size * 0.5;
    const QRectF dot(size - diameter, size - diameter, diameter, diameter);
    painter.setPen(QPen(QColor(18, 20, 24), qMax<qreal>(1, size / 16.0)));
    painter.setBrush(colour);
    painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

Tray::Tray(const QIcon& appIcon, Actions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  for (VoiceLook look : {VoiceLook::idle, VoiceLook::onAir, VoiceLook::muted}) {
    const Look& drawn = lookOf(look);
    icons_[static_cast<int>(look)] = drawn.dot ? withDot(appIcon, *drawn.dot) : appIcon;
  }

  QObject::connect(menu_.addAction(QString::fromUtf8(kOpen)), &QAction::triggered, this, [this] { actions_.open(); });
  mute_ = menu_.addAction(QString::fromUtf8(kMuteMicrophone));
  mute_->setVisible(false);  // only while on air
  QObject::connect(mute_, &QAction::triggered, this, [this] { actions_.toggleMute(); });
  menu_.addSeparator();
  QObject::connect(menu_.addAction(QString::fromUtf8(kQuit)), &QAction::triggered, this, [this] { actions_.quit(); });

  icon_.setIcon(icons_[static_cast<int>(shown_)]);
  icon_.setToolTip(QString::fromUtf8(lookOf(shown_).toolTip));
  icon_.setContextMenu(&menu_);
  // A click on the icon itself opens the window; the menu has its own way.
  QObject::connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) actions_.open();
  });
  icon_.show();
}

void Tray::show(VoiceLook look) {
  if (look == shown_) return;
  shown_ = look;
  icon_.setIcon(icons_[static_cast<int>(look)]);
  icon_.setToolTip(QString::fromUtf8(lookOf(look).toolTip));
  mute_->setVisible(look != VoiceLook::idle);
  mute_->setText(QString::fromUtf8(look == VoiceLook::muted ? kUnmuteMicrophone : kMuteMicrophone));
}

}  // namespace zemlor::shell
