// A bare Qt WebEngine window showing a static page, the size of the client's
// window: what any window of this toolkit costs at rest, and so the floor under
// the client's own idle figures. It prints "loaded" once the page is shown.
#include <QApplication>
#include <QWebEngineView>
#include <cstdio>

namespace {

constexpr auto kPage = R"html(<!doctype html>
<html lang="ru"><meta charset="utf-8"><title>Static page</title>
<body style="font-family: sans-serif; background: #101418; color: #e8eef2; margin: 2rem">
<h1>Статическая страница</h1>
<p>Ни скриптов, ни анимации: только текст и стили.</p>
</body></html>)html";

constexpr int kWidth = 1200;  // the client's window size
constexpr int kHeight = 790;

}  // namespace

int main(int argc, char** argv) {
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
    std::puts(ok ? "loaded" : "failed");
    std::fflush(stdout);
  });
  view.setHtml(QString::fromUtf8(kPage));
  view.resize(kWidth, kHeight);
  view.show();
  return app.exec();
}
