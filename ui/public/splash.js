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
  // CSS 'ease', cubic-bezier(0.25, 0.1, 0.25, 1): the curve's parameter for the time by bisection, then its progress.
  var ease = function (time) {
    var curve = function (s, first, second) {
      return 3 * (1 - s) * (1 - s) * s * first + 3 * (1 - s) * s * s * second + s * s * s;
    };
    var low = 0;
    var high = 1;
    for (var step = 0; step < 24; step++) {
      var middle = (low + high) / 2;
      if (curve(middle, 0.25, 0.25) < time) low = middle;
      else high = middle;
    }
    return curve((low + high) / 2, 0.1, 1);
  };
  var fadeMs = 300;
  var removing = false;
  // The fade lowers the background's alpha and the card's opacity frame by frame: an opacity transition would give
  // the whole screen a compositing layer, and the screen's own opacity would paint it through a window-sized buffer.
  var fadeOut = function () {
    if (removing || !splash.isConnected) return;
    removing = true;
    var start = performance.now();
    var fade = function (now) {
      if (!splash.isConnected) return;
      var time = Math.min(Math.max((now - start) / fadeMs, 0), 1);
      splash.style.setProperty('--kv-splash-shown', String(1 - ease(time)));
      if (time < 1) requestAnimationFrame(fade);
    };
    requestAnimationFrame(fade);
    setTimeout(function () {
      splash.remove();
    }, fadeMs);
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
