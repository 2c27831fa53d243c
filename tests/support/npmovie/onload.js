// The game movie of the development run and the journey, run in the game
// page once it has loaded: as soon as the program has bound its script
// functions into the page, the movie calls it as the game does. The answers
// show in seen.jsonl.
(function () {
  var t = setInterval(function () {
    if (typeof window._zv_invoke !== 'function') return;
    clearInterval(t);
    _zv_invoke('movie-1', 'sys.info', '{}');
  }, 100);
  return 'waiting for the program';
})()
