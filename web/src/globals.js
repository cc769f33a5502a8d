// The table library finds jQuery and Bootstrap as globals (it reads the
// Bootstrap version to pick its markup); this module runs before it loads.
import jQuery from 'jquery';
import * as bootstrap from 'bootstrap';

window.jQuery = jQuery;
window.$ = jQuery;
window.bootstrap = bootstrap;
