const line = document.getElementById('bridge')
line.textContent = '__HALVANE__' in window ? 'bridge: present' : 'bridge: absent'
