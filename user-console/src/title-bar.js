// The window's title bar: the product name, minimise, maximise or restore,
// and close, through the window's own commands. The bar itself is the
// window's drag region (see transport.js).
(function () {
  "use strict";
  const invoke = window.kestro.invoke;
  const name = document.getElementById("product-name");
  const minimize = document.getElementById("window-minimize");
  const maximize = document.getElementById("window-maximize");
  const close = document.getElementById("window-close");

  function report(error) {
    console.error("window command failed: " + error);
  }

  // The maximise button restores while the window is maximised.
  function refresh() {
    invoke("plugin:window|is_maximized").then((maximized) => {
      maximize.dataset.state = maximized ? "maximized" : "normal";
      maximize.title = maximized ? "Restore" : "Maximise";
      maximize.setAttribute("aria-label", maximize.title);
      maximize.textContent = maximized ? "\u2750" : "\u25a1";
    }, report);
  }

  invoke("plugin:app|name").then((value) => { name.textContent = value; }, report);
  minimize.addEventListener("click", () => invoke("plugin:window|minimize").catch(report));
  maximize.addEventListener("click", () => invoke("plugin:window|toggle_maximize").then(refresh, report));
  close.addEventListener("click", () => invoke("plugin:window|close").catch(report));
  window.addEventListener("resize", refresh);
  refresh();
})();
