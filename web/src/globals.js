// The table library finds jQuery as a global; this module runs before it
// loads. Of Bootstrap's scripts the pages use two: the revoke dialog and the
// table's page-size menu (its version, 5, is the table library's default).
import jQuery from 'jquery';
import Dropdown from 'bootstrap/js/src/dropdown.js';
import Modal from 'bootstrap/js/src/modal.js';

window.jQuery = jQuery;
window.$ = jQuery;
window.bootstrap = { Dropdown, Modal };
