// A script file of the fixture: its hash is on every page.
window.fixtureScriptRan = true;
