// The game movie of the development run and the journey, run in the game
// page once it has loaded. As soon as the program has bound its script
// functions into the page, the movie does what the game does: asks the
// program, reports its check-in result when a clone child runs it, and adds
// a menu item of its own whose clicks come back to it as events. The answers
// and events show in seen.jsonl.
(function () {
  var t = setInterval(function () {
    if (typeof window._zv_invoke !== 'function') return;
    clearInterval(t);
    _zv_invoke('movie-1', 'sys.language', '{}');
    var mode = JSON.parse(_zv_invoke_sync('clone.mode', '{}'));
    if (mode.ok && mode.result && mode.result.value === true)
      _zv_invoke_sync('clone.result', '{"value":0}');
    _zv_invoke('movie-2', 'menu.add',
               JSON.stringify({id: 'movie', caption: 'Movie item', event: 'movieItemClicked'}));
  }, 100);
  return 'waiting for the program';
})()
