// The login helper the program adds to the portal's login page: it fills in
// the account name the program asked for and puts the cursor where the user
// types next.
(function () {
  function fill() {
    var user = document.querySelector("input[name=u]");
    var pass = document.querySelector("input[name=p]");
    if (!user || !pass) return;
    if (typeof window.__zvu === "string" && window.__zvu && !user.value) user.value = window.__zvu;
    (user.value ? pass : user).focus();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", fill);
  else fill();
})();
