// Asks before a form marked data-confirm is sent, and makes a box marked
// data-select-all tick or clear every "del..." box of its form.
document.addEventListener("submit", function (event) {
  var text = event.target.getAttribute("data-confirm");
  if (text && !window.confirm(text)) event.preventDefault();
});
document.addEventListener("change", function (event) {
  var box = event.target;
  if (!box.hasAttribute || !box.hasAttribute("data-select-all") || !box.form) return;
  box.form.querySelectorAll("input[type=checkbox][name^=del]").forEach(function (other) {
    other.checked = box.checked;
  });
});
