// Branding of the dashboard pages, loaded ahead of the script bundle so that
// a site can rename the product without rebuilding the bundle.
window.Halvoris = {
  title: "Corvane",
};
