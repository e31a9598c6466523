// The index page: shows whether the vault database is encrypted.
(function () {
  "use strict";
  const status = document.getElementById("encryption-status");
  window.kestro.invoke("db_encryption_status").then(
    (value) => {
      status.textContent = JSON.stringify(value);
      status.dataset.state = "answered";
    },
    (error) => {
      status.textContent = String(error);
      status.dataset.state = "failed";
    },
  );
})();
