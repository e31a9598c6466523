// Counts the policy violations the page reports, by blocked address.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ blocked: e.blockedURI, directive: e.effectiveDirective });
});
