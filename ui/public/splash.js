// The loading screen shown before the application script runs.
(function () {
  var splash = document.getElementById('kv-splash');
  var bar = document.getElementById('kv-splash-bar');
  var value = document.getElementById('kv-splash-value');
  try {
    var saved = JSON.parse(localStorage.getItem('kalvenor:app-settings') || 'null');
    // The saved theme from the first frame on, so a dark window never flashes light while the app starts.
    if (saved && saved.theme === 'dark') document.documentElement.classList.add('dark');
    if (saved && saved.language === 'en-US') {
      document.documentElement.lang = 'en-US';
      document.getElementById('kv-splash-title').textContent = 'Loading Kalvenor...';
      document.getElementById('kv-splash-text').textContent = 'Please wait while the app initializes.';
    }
  } catch (e) {
    // An unreadable entry keeps the Chinese texts.
  }
  var progress = 0;
  var show = function (percent) {
    bar.style.width = percent + '%';
    value.textContent = percent + '%';
  };
  var ticker = setInterval(function () {
    progress = Math.min(progress + 10, 90);
    show(progress);
    if (progress >= 90) clearInterval(ticker);
  }, 50);
  var removing = false;
  var fadeOut = function () {
    if (removing || !splash.isConnected) return;
    removing = true;
    splash.style.opacity = '0';
    setTimeout(function () {
      splash.remove();
    }, 300);
  };
  var finished = false;
  var finish = function () {
    if (finished) return;
    finished = true;
    clearInterval(ticker);
    show(100);
    setTimeout(fadeOut, 200);
  };
  var soon = function () {
    setTimeout(finish, 100);
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', soon);
  else soon();
  window.addEventListener('load', soon);
  setTimeout(finish, 3000);
  window.__kalvenorHideSplash = function () {
    clearInterval(ticker);
    fadeOut();
  };
})();
