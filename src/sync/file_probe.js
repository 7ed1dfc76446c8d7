return document.querySelector('input[type="file"]') ? 'found' : 'not_found';
